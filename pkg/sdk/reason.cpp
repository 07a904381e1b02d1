// What a service says when it refuses a request: the explanation in the body of a response whose
// status made the operation fail, as one short text.
#include "pkg/sdk/qvsdk.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <array>

namespace qv::sdk {

namespace {

// The media type of a Content-Type value, lower-cased, without parameters: "text/plain".
std::string mediaType(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return text::lower(value);
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// The first string member of a JSON object body under one of the keys, tried in order, found as
// every record's members are (the decoder's rules); a member of another kind is passed over.
std::optional<std::string> jsonMember(std::string_view body) {
    auto checked = json::body_of(body);
    if (!checked) return std::nullopt;
    json::Decoder d(*checked);
    const json::BodyValue root = d.root();
    if (d.first(root) != '{') return std::nullopt;
    static constexpr std::array<std::string_view, 2> kKeys{"error", "message"};
    std::array<std::optional<json::BodyValue>, 2> found;
    d.find(root, kKeys, found);
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        std::string text;
        if (found[i] && d.first(*found[i]) == '"' && !d.get(found[i], kKeys[i], text)) return text;
    }
    return std::nullopt;
}

} // namespace

std::string cutReason(std::string_view text) {
    if (text.size() <= kReasonMax) return std::string(text);
    std::size_t end = kReasonMax;
    // Back off to the start of a UTF-8 sequence, so that no character is split.
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i)
        --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string serviceReason(const http::Response& r, std::string_view secret) {
    const std::string type = mediaType(r.header("Content-Type").value_or(""));
    // Only the start of a body is read for its explanation: a longer one counts as cut short.
    if (type == "text/html" || type == "application/xhtml+xml" || r.body.empty() ||
        r.body.size() > kReasonBodyMax)
        return {};
    std::string text;
    if (auto member = jsonMember(r.body))
        text = std::move(*member);
    else if (type == "text/plain" && r.body.size() <= kReasonMax)
        text = trimmed(r.body);
    // A service that repeats the credential it was given does not get it shown.
    constexpr std::string_view shown = "[redacted]";
    if (!secret.empty())
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size()))
            text.replace(at, secret.size(), shown);
    return cutReason(text);
}

std::optional<long> refusalStatus(const Error& e) {
    if (!e.custom()) return std::nullopt;
    const Error line = e.err();
    if (!line || line.err()) return std::nullopt;
    const std::string& m = line.msg();
    if (m.size() < 4 || m[3] != ' ' ||
        !std::all_of(m.begin(), m.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stol(m.substr(0, 3));
}

Error statusError(const Error& family, const http::Response& r, std::string_view secret) {
    Error e = errors::Wrap(family, errors::New(r.status_line()));
    // A body that did not arrive whole explains nothing reliably.
    const std::string reason = r.body_error ? std::string() : serviceReason(r, secret);
    const std::pair<long, errors::Kind> kinds[] = {{400, errors::Kind::BadRequest},
                                                   {401, errors::Kind::Unauthorized},
                                                   {403, errors::Kind::Forbidden},
                                                   {404, errors::Kind::NotFound}};
    for (const auto& [status, kind] : kinds)
        if (r.status == status) e = e.with_cause({.kind = kind, .subject = {}, .detail = reason});
    return r.body_error ? e : e.with_reason(reason);
}

} // namespace qv::sdk
