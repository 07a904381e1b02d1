#include "pkg/text/text.h"

namespace qv::text {

namespace {
constexpr bool alpha(char c) {
    return lower(c) >= 'a' && lower(c) <= 'z';
}
constexpr bool digit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

std::string redact_url(std::string_view url) {
    // A scheme is letters, digits, "+", "-" and "." from the start, then "://"; without one the user
    // information starts the text ("alice:pw@host" is how libcurl reads it).
    std::size_t scheme = 0;
    while (scheme < url.size() &&
           (alpha(url[scheme]) ||
            (scheme > 0 &&
             (digit(url[scheme]) || std::string_view("+-.").find(url[scheme]) != std::string_view::npos))))
        ++scheme;
    const auto host_start = scheme > 0 && url.substr(scheme).starts_with("://") ? scheme + 3 : 0;
    // A password typed with "/", "?", "#" or "@" in it, not percent-encoded, would end the host
    // part early, and one may hold "@" and then "/": so the user information runs up to the last
    // "@". (An "@" in a path or query hides a little more than needed, never less.)
    if (url.find('@', host_start) == std::string_view::npos) return std::string(url);
    const auto at = url.rfind('@');
    return std::string(url.substr(0, host_start)) + "[redacted]@" + std::string(url.substr(at + 1));
}

} // namespace qv::text
