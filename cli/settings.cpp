#include "cli/settings.h"

#include "pkg/config/config.h"
#include "pkg/duration/duration.h"
#include "pkg/http/client.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qv::cli {

namespace {

// A constant text joined at compile time, for prose that states a default kept in a constant.
template <std::uint64_t N> struct Decimal {
    static constexpr std::size_t size = [] {
        std::size_t n = 1;
        for (auto v = N; v >= 10; v /= 10)
            ++n;
        return n;
    }();
    static constexpr std::array<char, size> digits = [] {
        std::array<char, size> a{};
        auto v = N;
        for (std::size_t i = size; i-- > 0; v /= 10)
            a[i] = static_cast<char>('0' + v % 10);
        return a;
    }();
    static constexpr std::string_view text{digits.data(), size};
};

template <const std::string_view&... Parts> struct Joined {
    static constexpr std::array<char, (Parts.size() + ...)> chars = [] {
        std::array<char, (Parts.size() + ...)> a{};
        auto* out = a.data();
        ((out = std::ranges::copy(Parts, out).out), ...);
        return a;
    }();
    static constexpr std::string_view text{chars.data(), chars.size()};
};

constexpr std::string_view kConnectProse =
    "Seconds to establish a connection (decimal, such as 2.5); 0 means no limit. Default: ";
constexpr std::string_view kIdleProse =
    "Seconds in which no byte moves either way, or less than one byte a second on average, before an "
    "exchange is given up; 0 means no limit. Default: ";
constexpr std::string_view kFullStop = ".";

constexpr std::string_view kURLVar = "QUORVANE_URL";
constexpr std::string_view kReaderURLVar = "QUORVANE_READER_URL";
constexpr std::string_view kBootstrapURLVar = "QUORVANE_BOOTSTRAP_URL";
// The names OpenSSL itself reads for its defaults.
constexpr std::string_view kCAFileVar = "SSL_CERT_FILE";
constexpr std::string_view kCADirVar = "SSL_CERT_DIR";
constexpr std::string_view kConfigVar = "QUORVANE_CONFIG";
constexpr std::string_view kProfileVar = "QUORVANE_PROFILE";
constexpr std::string_view kTokenVar = "QUORVANE_TOKEN";

// A profile name, checked as the file's names are.
Error readProfile(std::string_view text, Settings& out) {
    if (!config::validName(text)) return config::badName(text, kProfileVar);
    out.profile = text;
    return {};
}

Error badValue(std::string_view name, std::string_view text, std::string_view expected) {
    return errors::PlainError("invalid value \"" + std::string(text) + "\" for " + std::string(name) + ": " +
                              std::string(expected));
}

// A reader for one variable: parses the text with `parse` and stores it through `store`.
template <auto Name, auto Parse, auto Store> Error readRow(std::string_view text, Settings& out) {
    // Name, parser and store are template arguments, so each instantiation is a plain function
    // that a constexpr row can point to. `out` is untouched when parsing fails.
    auto v = Parse(text);
    if (!v) return badValue(*Name, text, v.error().text());
    Store(out, *v);
    return {};
}

// The same for a URL, which the error shows with its credentials (user:password@) redacted.
template <auto Name, auto Store> Error readURLRow(std::string_view text, Settings& out) {
    auto v = parseServiceURL(text);
    if (!v) return badValue(*Name, text::redact_url(text), v.error().text());
    Store(out, std::move(*v));
    return {};
}

constexpr std::array kRows{
    SettingSpec{
        http::kMaxBodyVar, "bytes",
        "The largest body the program holds: a response body (counted after decompression), a "
        "JSON argument, token or key read through @PATH or \"-\", a provisioning file and the bulk "
        "request built from it. A byte count with an optional suffix K, M or G (powers of 1024); 0 means "
        "no limit. Default: 1G.",
        readRow<&http::kMaxBodyVar, parseSize, +[](Settings& s, std::uint64_t v) { s.limits.max_body = v; }>},
    SettingSpec{http::kConnectTimeoutVar, "seconds",
                Joined<kConnectProse, Decimal<kDefaultConnectTimeout.count()>::text, kFullStop>::text,
                readRow<&http::kConnectTimeoutVar, parseTimeout,
                        +[](Settings& s, std::chrono::milliseconds v) { s.limits.connect = v; }>},
    SettingSpec{http::kIdleTimeoutVar, "seconds",
                Joined<kIdleProse, Decimal<kDefaultIdleTimeout.count()>::text, kFullStop>::text,
                readRow<&http::kIdleTimeoutVar, parseTimeout,
                        +[](Settings& s, std::chrono::milliseconds v) { s.limits.idle = v; }>},
    SettingSpec{http::kTimeoutVar, "seconds",
                "Seconds for a whole exchange, from connecting to the last byte of the response; 0 means "
                "no limit. Default: no limit.",
                readRow<&http::kTimeoutVar, parseTimeout,
                        +[](Settings& s, std::chrono::milliseconds v) { s.limits.total = v; }>},
    SettingSpec{kURLVar, "url",
                "The base URL of the users service, the things service and the HTTP message adapter "
                "when -m is not given (-m wins). Default: http://localhost.",
                readURLRow<&kURLVar, +[](Settings& s, std::string v) { s.base_url = v; }>},
    SettingSpec{kReaderURLVar, "url", "The URL of the message reader. Default: http://localhost:8904.",
                readURLRow<&kReaderURLVar, +[](Settings& s, std::string v) { s.reader_url = v; }>},
    SettingSpec{kBootstrapURLVar, "url",
                "The URL of the bootstrap service; the path prefix things follows it. Default: "
                "http://localhost:8202.",
                readURLRow<&kBootstrapURLVar, +[](Settings& s, std::string v) { s.bootstrap_url = v; }>},
    SettingSpec{kCAFileVar, "file",
                "A file of trusted CA certificates (PEM) in place of the default CA file, for a deployment "
                "whose certificates a private CA issued. The default CA directory stays trusted unless "
                "SSL_CERT_DIR replaces it.",
                readRow<&kCAFileVar, parseCAFile, +[](Settings& s, std::string v) { s.ca_file = v; }>},
    SettingSpec{kCADirVar, "dir",
                "Directories of trusted CA certificates, each named by its subject hash (as openssl rehash "
                "makes them), separated by ':', in place of the default CA directory. The option -i still "
                "turns verification off.",
                readRow<&kCADirVar, parseCADirs, +[](Settings& s, std::string v) { s.ca_dir = v; }>},
    SettingSpec{kConfigVar, "file",
                "The file of saved logins (see FILES) in place of quorvane/config.json under "
                "XDG_CONFIG_HOME, or else under ~/.config.",
                +[](std::string_view text, Settings& s) {
                    s.config_file = text;
                    return Error{};
                }},
    SettingSpec{kProfileVar, "name",
                "The profile of saved logins to use when --profile is not given (--profile wins). "
                "Default: the file's current profile, else default.",
                readProfile},
    SettingSpec{kTokenVar, "token",
                "A user token for the commands whose last argument, a user token, is left out; it is "
                "used before a saved login, for whatever URLs are in force, and never saved. A token "
                "on the command line wins.",
                +[](std::string_view text, Settings& s) {
                    // Never checked here: an error would show the secret. A token with a line
                    // break is refused when a request would carry it.
                    s.token = text;
                    return Error{};
                }},
};

} // namespace

// The span views a constant at namespace scope, so it stays valid for the whole run.
std::span<const SettingSpec> settingsTable() {
    return kRows;
}

// The lookup is passed in, so a caller can supply values from somewhere other than the process
// environment. A failure drops the values already read.
Result<Settings> readSettings(const Getenv& getenv) {
    Settings s;
    for (const SettingSpec& row : kRows) {
        // The name is a string_view, which promises no terminating null, hence the temporary
        // string for the lookup.
        const char* text = getenv(std::string(row.name).c_str());
        // A variable set to nothing counts as unset; lifting a limit takes an explicit 0.
        if (text == nullptr || *text == '\0') continue;
        if (Error e = row.read(text, s)) return fail(e);
    }
    return s;
}

Error overCap(std::string_view what, std::uint64_t cap) {
    return errors::PlainError(std::string(what) + " is larger than " + http::cap_text(cap) + " (" +
                              std::string(http::kMaxBodyVar) + ")");
}

Result<std::uint64_t> parseSize(std::string_view text) {
    const auto bad = [] {
        return fail(errors::PlainError("expected a byte count with an optional suffix K, M or G"));
    };
    std::uint64_t shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return bad();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() ||
        n > (std::numeric_limits<std::uint64_t>::max() >> shift))
        return fail(errors::PlainError("too large"));
    return n << shift;
}

Result<std::string> parseServiceURL(std::string_view text) {
    const std::string head = text::lower(text.substr(0, 8));
    const bool scheme = head.starts_with("http://") || head == "https://";
    std::size_t host = text.find("://");
    if (!scheme || host + 3 >= text.size())
        return fail(
            errors::PlainError("expected a URL that begins with http:// or https:// and names a host"));
    // A URL is one word: blanks and control characters would change where the request goes.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return fail(errors::PlainError("a URL holds no blanks or control characters"));
    return std::string(text);
}

namespace {
// The path names something of the wanted kind (after links) that this process can read.
Error readable(const std::string& path, bool directory) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errors::PlainError(errors::errno_text(errno));
    if (directory && !S_ISDIR(st.st_mode)) return errors::PlainError("not a directory");
    if (!directory && S_ISDIR(st.st_mode)) return errors::PlainError("is a directory, not a file");
    if (::access(path.c_str(), directory ? R_OK | X_OK : R_OK) != 0)
        return errors::PlainError(errors::errno_text(errno));
    return {};
}
} // namespace

// Looks at the kind of file and its permissions, not at the certificates in it. The reason omits
// the path, which badValue already quotes.
Result<std::string> parseCAFile(std::string_view text) {
    if (Error e = readable(std::string(text), false)) return fail(e);
    return std::string(text);
}

Result<std::string> parseCADirs(std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find(':', start), text.size());
        const std::string dir(text.substr(start, end - start));
        if (Error e = dir.empty() ? Error{} : readable(dir, true))
            // With several directories, the one that fails is named.
            return fail(end == text.size() && start == 0 ? e : errors::PlainError(dir + ": " + e.text()));
        start = end + 1;
    }
    return std::string(text);
}

Result<std::chrono::milliseconds> parseTimeout(std::string_view text) {
    auto d = duration::parse(text);
    if (!d) return fail(d.error());
    return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

} // namespace qv::cli
