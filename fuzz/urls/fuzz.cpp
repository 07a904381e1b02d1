// Values put into URLs, URLs shown to the user and text from outside shown on a terminal. The first
// byte picks the check, the rest is the input:
// - a path segment, subtopic levels and a query value stay what they are: nothing in them can end
//   the segment, the path or the value, and decoding them gives the input back;
// - a URL with credentials in it, with or without a scheme, never shows the password;
// - a line of outside text holds no control, no C1 control and no invalid UTF-8 once made visible.
#include "fuzz/fuzz.h"

#include "pkg/sdk/qvsdk.h"
#include "pkg/text/text.h"

#include <string>

using namespace qv;

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1; // lower case is never written
}

// Percent-decoding; a "%" not followed by two upper-case hex digits is a fault.
std::string decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        fuzz::check(i + 2 < s.size(), "a whole escape", s);
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        fuzz::check(hi >= 0 && lo >= 0, "an escape in upper-case hex", s);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool plain(std::string_view s, std::string_view also_refused) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || also_refused.find(ch) != std::string_view::npos) return false;
    }
    return true;
}

void segment(std::string_view v) {
    const std::string s = sdk::pathSegment(v);
    fuzz::check(plain(s, "/?#\"<>\\^`{|}[]"), "a segment holds only pchar", s);
    fuzz::check(s != "." && s != "..", "a segment never walks the path", s);
    fuzz::check(decoded(s) == v, "a segment decodes to the value", s);
    // In a composed URL the segment is still the last one.
    const std::string url = sdk::createURL("http://h", "p", "things/" + s);
    fuzz::check(url.rfind('/') == std::string("http://h/p/things").size(), "one segment in the URL", url);
}

void levels(std::string_view v) {
    for (bool query : {false, true}) {
        const std::string s = sdk::pathLevels(v, query);
        fuzz::check(plain(s, query ? "#+\"<>\\^`{|}" : "?#\"<>\\^`{|}"), "levels hold only their characters",
                    s);
        std::size_t slashes_in = 0, slashes_out = 0;
        for (char c : v)
            slashes_in += c == '/';
        for (char c : s)
            slashes_out += c == '/';
        fuzz::check(slashes_in == slashes_out, "the slashes stay, no other one comes", s);
        fuzz::check(decoded(s) == v, "levels decode to the value", s);
    }
}

void query(std::string_view v) {
    const std::string s = sdk::queryValue(v);
    fuzz::check(plain(s, "#+\"<>\\^`{|}"), "a query value cannot end the query or change its meaning", s);
    fuzz::check(decoded(s) == v, "a query value decodes to the value", s);
}

// The input split at its first NUL into a password and the rest of the URL.
void redaction(std::string_view v) {
    auto nul = v.find('\0');
    if (nul == std::string_view::npos) return;
    std::string_view pw = v.substr(0, nul), rest = v.substr(nul + 1);
    if (pw.size() < 4) return;
    // The host and what follows: no "@" in the host, the rest starts at a "/", "?" or "#".
    auto end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, end);
    if (host.find('@') != std::string_view::npos) return;
    for (std::string_view scheme : {"https://", ""}) {
        // Without a scheme, a password that starts with "//" makes the text a URL of the scheme
        // "alice", whose user information is what follows the slashes.
        if (scheme.empty() && pw.starts_with("//")) continue;
        const std::string url = std::string(scheme) + "alice:" + std::string(pw) + "@" + std::string(rest);
        const std::string shown = text::redact_url(url);
        // A password that also stands in the text the redaction writes (the scheme, the marker and
        // what follows the last "@", which lies in the rest) may show there, as that text.
        const auto last_at = rest.rfind('@');
        const std::string written =
            std::string(scheme) + "[redacted]@" +
            std::string(last_at == std::string_view::npos ? rest : rest.substr(last_at + 1));
        if (written.find(pw) != std::string::npos) continue;
        fuzz::check(shown.find(pw) == std::string::npos, "the password is never shown", shown);
    }
}

void line(std::string_view v) {
    const std::string s = text::visible(v);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        fuzz::check(c >= 0x20 && c != 0x7F, "no control reaches the terminal", s);
        fuzz::check(!(c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F),
                    "no C1 control reaches the terminal", s);
    }
    // Shown text is valid UTF-8: the JSON writer keeps it as it is.
    std::string quoted;
    json::write_string(quoted, s);
    fuzz::check(quoted.find("\xEF\xBF\xBD") == std::string::npos ||
                    v.find("\xEF\xBF\xBD") != std::string_view::npos,
                "shown text is valid UTF-8", s);
}

void (*const kChecks[])(std::string_view) = {segment, levels, query, redaction, line};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    kChecks[data[0] % (sizeof kChecks / sizeof kChecks[0])](fuzz::text(data + 1, size - 1));
    return 0;
}
