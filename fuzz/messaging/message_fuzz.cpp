// Fuzzes the message record's decoder. Whatever the bytes: decoding never crashes or reads past the
// input (the sanitizers watch), the decoded record holds no more bytes than the input had, and a record
// that decoded encodes to Size bytes that decode back to the same record and encode again the same.
#include "pkg/messaging/message.h"

#include <cstdlib>
#include <span>

using qv::messaging::Message;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A present empty payload encodes to nothing, so it comes back absent.
bool sameRecord(const Message& a, const Message& b) {
    auto span_eq = [](std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    };
    return a.Channel == b.Channel && a.Subtopic == b.Subtopic && a.Publisher == b.Publisher &&
           a.Protocol == b.Protocol && span_eq(a.GetPayload(), b.GetPayload()) && a.Created == b.Created &&
           a.XXX_unrecognized == b.XXX_unrecognized;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Message m;
    qv::Error err = m.Unmarshal(std::span<const std::uint8_t>(data, size));
    std::size_t held = m.Channel.size() + m.Subtopic.size() + m.Publisher.size() + m.Protocol.size() +
                       m.GetPayload().size() + (m.XXX_unrecognized ? m.XXX_unrecognized->size() : 0);
    check(held <= size);
    check(m.XXX_sizecache == 0);
    if (err) return 0;

    qv::messaging::Bytes encoded = m.Marshal();
    check(encoded.size() == m.Size());
    check(encoded.size() <= size);
    Message again;
    check(!again.Unmarshal(encoded));
    check(sameRecord(m, again));
    check(again.Marshal() == encoded);
    return 0;
}
