// The record's own size routine, encoder and decoder, following the Protocol Buffers wire format.
#include "pkg/messaging/message.h"

#include <bit>
#include <cstring>
#include <limits>

namespace qv::messaging {

// Turns a Message into Protocol Buffers bytes and back. Encoding takes two passes: Size works out
// the exact length, then MarshalToSizedBuffer fills the buffer from its end towards its front, and
// both must leave out the same empty or zero fields for the lengths to agree. Decoding reads one
// key after another, stores the fields it knows and copies the rest, key included, into
// XXX_unrecognized, which encoding places after the known fields. Failures come back as Error
// values, so a caller can find a message partly filled.
const Error ErrInvalidLengthMessage = errors::PlainError("proto: negative length found during unmarshaling");
const Error ErrIntOverflowMessage = errors::PlainError("proto: integer overflow");
const Error ErrUnexpectedEndOfGroupMessage = errors::PlainError("proto: unexpected end of group");
const Error ErrUnexpectedEOF = errors::PlainError("unexpected EOF");

namespace {

// A key is the field number shifted left by three, plus the wire type: 0x0A is field 1 with type 2
// (length-delimited), 0x30 is field 6 with type 0 (varint). Field numbers up to 15 fit in one
// byte, which the sizes and the encoder below count on.
constexpr std::uint8_t kKeyChannel = 0x0A;
constexpr std::uint8_t kKeySubtopic = 0x12;
constexpr std::uint8_t kKeyPublisher = 0x1A;
constexpr std::uint8_t kKeyProtocol = 0x22;
constexpr std::uint8_t kKeyPayload = 0x2A;
constexpr std::uint8_t kKeyCreated = 0x30;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Reads one varint at data[i] into v (which the caller zeroes), advancing i. Ten bytes with the high
// bit set overflow before an eleventh is read; bits of the tenth byte beyond the 64th are dropped. On
// failure v holds what was accumulated so far.
Error readVarint(std::span<const std::uint8_t> data, std::size_t& i, std::uint64_t& v) {
    for (unsigned shift = 0;; shift += 7) {
        // Tested before the end of data, so input that stops right after ten continuation bytes
        // reports overflow, not an unexpected end.
        if (shift >= 64) return ErrIntOverflowMessage;
        if (i >= data.size()) return ErrUnexpectedEOF;
        std::uint8_t b = data[i++];
        v |= std::uint64_t(b & 0x7F) << shift;
        if (b < 0x80) return {};
    }
}

// Reads a length varint and checks that the bytes it announces lie inside data; on success i moves to
// the start of those bytes and the end index is returned.
Result<std::size_t> readLengthDelimited(std::span<const std::uint8_t> data, std::size_t& i) {
    std::uint64_t len = 0;
    if (Error err = readVarint(data, i, len)) return fail(err);
    // A length above the largest signed 64-bit value is negative there; so is an end that overflows.
    if (len > std::uint64_t(kMaxInt) || len > std::uint64_t(kMaxInt) - i)
        return fail(ErrInvalidLengthMessage);
    // Cannot wrap, because the test above keeps the sum within kMaxInt. With 10 bytes of data, i =
    // 2 and len = 8 give end = 10, which is accepted; len = 9 is not.
    std::uint64_t end = i + len;
    if (end > data.size()) return fail(ErrUnexpectedEOF);
    return std::size_t(end);
}

Error wrongWireType(std::uint64_t wireType, const char* field) {
    return errors::PlainError("proto: wrong wireType = " + std::to_string(wireType) + " for field " + field);
}

// Writes a length-delimited field (key, length, bytes) ending just before buf[end]; returns the start.
std::size_t putBytes(std::span<std::uint8_t> buf, std::size_t end, std::uint8_t key, const std::uint8_t* p,
                     std::size_t n) {
    // Working backwards, "abc" with end = 5 puts its bytes at 2 to 4, the length 3 at 1 and the
    // key at 0, and 0 is returned.
    end -= n;
    if (n > 0) std::memcpy(buf.data() + end, p, n);
    end = encodeVarintMessage(buf, end, n);
    buf[--end] = key;
    return end;
}

std::size_t putText(std::span<std::uint8_t> buf, std::size_t end, std::uint8_t key, const std::string& s) {
    return putBytes(buf, end, key, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// An empty field takes no space because the encoder skips it. Otherwise it needs one key byte, the
// length varint and the bytes: 300 bytes take 1 + 300 + 2 = 303.
std::size_t fieldSize(std::size_t len) {
    return len > 0 ? 1 + len + sovMessage(len) : 0;
}

} // namespace

std::size_t sovMessage(std::uint64_t v) {
    // Seven bits go in each byte, rounded up: 127 has 7 bits and takes one byte, 128 has 8 and
    // takes two. The `| 1` makes zero count as one bit, since it still needs a byte.
    return (std::size_t(std::bit_width(v | 1)) + 6) / 7;
}

std::size_t encodeVarintMessage(std::span<std::uint8_t> buf, std::size_t end, std::uint64_t v) {
    // The varint itself is written forwards, low bits first, so its start has to be known
    // beforehand. 300 becomes 0xAC 0x02. Nothing here checks for room; the caller must have sized
    // the buffer.
    std::size_t start = end - sovMessage(v);
    std::size_t i = start;
    while (v >= 0x80) {
        buf[i++] = std::uint8_t(v | 0x80);
        v >>= 7;
    }
    buf[i] = std::uint8_t(v);
    return start;
}

std::size_t Message::Size() const {
    std::size_t n = fieldSize(Channel.size()) + fieldSize(Subtopic.size()) + fieldSize(Publisher.size()) +
                    fieldSize(Protocol.size());
    if (Payload) n += fieldSize(Payload->size());
    // A negative Created converts to a huge unsigned number, so it takes ten bytes plus the key.
    if (Created != 0) n += 1 + sovMessage(std::uint64_t(Created));
    if (XXX_unrecognized) n += XXX_unrecognized->size();
    return n;
}

Bytes Message::Marshal() const {
    Bytes out(Size());
    MarshalToSizedBuffer(out);
    return out;
}

std::size_t Message::MarshalTo(std::span<std::uint8_t> buf) const {
    std::size_t size = Size();
    if (buf.size() < size) return 0;
    // The encoder aligns its output to the end of the span it gets, so the span is cut to the
    // exact size to make the message start at buf[0].
    return MarshalToSizedBuffer(buf.first(size));
}

// The result occupies the last bytes of buf, as many as the returned count; in a larger buffer the
// front stays untouched. Zero is returned for a buffer that is too small and also for a message
// with nothing to encode.
std::size_t Message::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
    if (buf.size() < Size()) return 0;
    std::size_t i = buf.size();
    // Written first, so these bytes end up last.
    if (XXX_unrecognized && !XXX_unrecognized->empty()) {
        i -= XXX_unrecognized->size();
        std::memcpy(buf.data() + i, XXX_unrecognized->data(), XXX_unrecognized->size());
    }
    if (Created != 0) {
        i = encodeVarintMessage(buf, i, std::uint64_t(Created));
        buf[--i] = kKeyCreated;
    }
    if (Payload && !Payload->empty()) i = putBytes(buf, i, kKeyPayload, Payload->data(), Payload->size());
    if (!Protocol.empty()) i = putText(buf, i, kKeyProtocol, Protocol);
    if (!Publisher.empty()) i = putText(buf, i, kKeyPublisher, Publisher);
    if (!Subtopic.empty()) i = putText(buf, i, kKeySubtopic, Subtopic);
    if (!Channel.empty()) i = putText(buf, i, kKeyChannel, Channel);
    return buf.size() - i;
}

namespace {
// Fields 1 to 4, by number.
struct TextField {
    std::string Message::*field;
    const char* name;
};
// Indexed by field number minus one, so the order must follow the wire numbers.
constexpr TextField kTextFields[] = {{&Message::Channel, "Channel"},
                                     {&Message::Subtopic, "Subtopic"},
                                     {&Message::Publisher, "Publisher"},
                                     {&Message::Protocol, "Protocol"}};
} // namespace

// Merges into the current contents: fields missing from data keep their values, a repeated known
// field takes the last one, and unknown fields are appended. Call Reset first for a fresh decode.
Error Message::Unmarshal(std::span<const std::uint8_t> data) {
    const std::size_t l = data.size();
    std::size_t i = 0;
    while (i < l) {
        const std::size_t pre = i;
        std::uint64_t wire = 0;
        if (Error err = readVarint(data, i, wire)) return err;
        const std::uint64_t wireType = wire & 0x7;
        // The field number is kept as a signed 32-bit number; higher bits are dropped.
        const auto fieldNum = std::int32_t(std::uint32_t(wire >> 3));
        // skipMessage consumes a group together with its end key, so an end key met here has no
        // matching start.
        if (wireType == 4) return errors::PlainError("proto: Message: wiretype end group for non-group");
        if (fieldNum <= 0) {
            return errors::PlainError("proto: Message: illegal tag " + std::to_string(fieldNum) +
                                      " (wire type " + std::to_string(wire) + ")");
        }
        if (fieldNum <= 4) {
            const TextField& f = kTextFields[fieldNum - 1];
            if (wireType != 2) return wrongWireType(wireType, f.name);
            Result<std::size_t> end = readLengthDelimited(data, i);
            if (!end) return end.error();
            (this->*f.field).assign(reinterpret_cast<const char*>(data.data() + i), *end - i);
            i = *end;
        } else if (fieldNum == 5) {
            if (wireType != 2) return wrongWireType(wireType, "Payload");
            Result<std::size_t> end = readLengthDelimited(data, i);
            if (!end) return end.error();
            // A zero-length field still makes Payload present, though encoding then omits it.
            Payload.emplace(data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(*end));
            i = *end;
        } else if (fieldNum == 6) {
            if (wireType != 0) return wrongWireType(wireType, "Created");
            std::uint64_t v = 0;
            Error err = readVarint(data, i, v);
            // Stored before the error is checked, so a truncated varint leaves its partial value
            // behind.
            Created = std::int64_t(v);
            if (err) return err;
        } else {
            // Back to the key, because skipMessage expects to start on one and the key must be
            // kept with the field.
            i = pre;
            Result<std::int64_t> skippy = skipMessage(data.subspan(i));
            if (!skippy) return skippy.error();
            if (*skippy < 0 || *skippy > kMaxInt - std::int64_t(i)) return ErrInvalidLengthMessage;
            // skipMessage can return a length that runs past the data, so the end is checked
            // before copying.
            if (i + std::uint64_t(*skippy) > l) return ErrUnexpectedEOF;
            const auto n = std::size_t(*skippy);
            if (!XXX_unrecognized) XXX_unrecognized.emplace();
            XXX_unrecognized->insert(XXX_unrecognized->end(), data.begin() + std::ptrdiff_t(i),
                                     data.begin() + std::ptrdiff_t(i + n));
            i += n;
        }
    }
    if (i > l) return ErrUnexpectedEOF;
    return {};
}

// Returns the length of the one field at the start of data, key included. A group counts up to its
// matching end: 0x3B 0x38 0x01 0x3C opens a group, skips a varint field and closes the group,
// giving 4. Nesting is a counter, so deep groups use no call stack.
Result<std::int64_t> skipMessage(std::span<const std::uint8_t> data) {
    // Indices may run past the end (fixed-size and length-delimited fields are not bounded here), so
    // they are kept as signed 64-bit numbers with overflow read as a negative index.
    const auto l = std::int64_t(data.size());
    std::int64_t i = 0;
    int depth = 0;
    auto advance = [&i](std::uint64_t n) {
        // Compared before adding, since signed overflow is undefined; the -1 is caught after the
        // switch.
        if (n > std::uint64_t(kMaxInt - i))
            i = -1;
        else
            i += std::int64_t(n);
    };
    while (i < l) {
        std::size_t at = std::size_t(i);
        std::uint64_t key = 0;
        if (Error err = readVarint(data, at, key)) return fail(err);
        i = std::int64_t(at);
        switch (key & 0x7) {
        case 0: {
            std::uint64_t v = 0;
            if (Error err = readVarint(data, at, v)) return fail(err);
            i = std::int64_t(at);
            break;
        }
        case 1:
            advance(8);
            break;
        case 2: {
            std::uint64_t len = 0;
            if (Error err = readVarint(data, at, len)) return fail(err);
            i = std::int64_t(at);
            if (len > std::uint64_t(kMaxInt)) return fail(ErrInvalidLengthMessage);
            advance(len);
            break;
        }
        case 3:
            ++depth;
            break;
        case 4:
            if (depth == 0) return fail(ErrUnexpectedEndOfGroupMessage);
            --depth;
            break;
        case 5:
            advance(4);
            break;
        default:
            return fail(errors::PlainError("proto: illegal wireType " + std::to_string(key & 0x7)));
        }
        if (i < 0) return fail(ErrInvalidLengthMessage);
        // Outside a group one field is enough; inside, the loop goes on until the depth is back to
        // zero.
        if (depth == 0) return i;
    }
    // Reached with empty data or when a group is still open at the end.
    return fail(ErrUnexpectedEOF);
}

void Message::Reset() {
    *this = Message{};
}

// Absent and empty payloads look the same here. The span points into Payload and must not outlive
// a change to it.
std::span<const std::uint8_t> Message::GetPayload() const {
    if (!Payload) return {};
    return *Payload;
}

// The free functions below accept a null message and answer as for an empty one; the views they
// return borrow from m.
std::size_t Size(const Message* m) {
    return m != nullptr ? m->Size() : 0;
}
std::string_view GetChannel(const Message* m) {
    return m != nullptr ? std::string_view(m->Channel) : std::string_view();
}
std::string_view GetSubtopic(const Message* m) {
    return m != nullptr ? std::string_view(m->Subtopic) : std::string_view();
}
std::string_view GetPublisher(const Message* m) {
    return m != nullptr ? std::string_view(m->Publisher) : std::string_view();
}
std::string_view GetProtocol(const Message* m) {
    return m != nullptr ? std::string_view(m->Protocol) : std::string_view();
}
std::span<const std::uint8_t> GetPayload(const Message* m) {
    return m != nullptr ? m->GetPayload() : std::span<const std::uint8_t>();
}
std::int64_t GetCreated(const Message* m) {
    return m != nullptr ? m->Created : 0;
}

} // namespace qv::messaging
