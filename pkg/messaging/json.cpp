// The record's JSON form.
#include "pkg/messaging/message.h"

namespace qv::messaging {

namespace {

// Turns a Message into a JSON object whose members are added in field-number order; the payload
// bytes first go through a padded base64 encoder, and an empty payload or a zero Created adds no
// member.
std::string base64(std::span<const std::uint8_t> in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes remain. The missing low bits count as zero and '=' fills the group: the
    // single byte 0x4D gives v = 0x4D0000 and the text "TQ==".
    if (std::size_t rest = in.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace

json::value to_json(const Message& m) {
    json::object o;
    json::put_if(o, "channel", m.Channel);
    json::put_if(o, "subtopic", m.Subtopic);
    json::put_if(o, "publisher", m.Publisher);
    json::put_if(o, "protocol", m.Protocol);
    if (!m.GetPayload().empty()) o.emplace("payload", base64(m.GetPayload()));
    if (m.Created != 0) o.emplace("created", m.Created);
    return o;
}

} // namespace qv::messaging
