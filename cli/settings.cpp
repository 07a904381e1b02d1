#include "cli/settings.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace qv::cli {

namespace {

constexpr std::uint64_t kMaxSeconds = 1'000'000'000;

Error badValue(std::string_view name, std::string_view text, std::string_view expected) {
    return errors::Plain("invalid value \"" + std::string(text) + "\" for " + std::string(name) + ": " +
                         std::string(expected));
}

// A reader for one variable: parses the text with `parse` and stores it through `store`.
template <auto Name, auto Parse, auto Store> Error readRow(std::string_view text, Settings& out) {
    auto v = Parse(text);
    if (!v) return badValue(*Name, text, v.error().text());
    Store(out, *v);
    return {};
}

constexpr std::array kRows{
    SettingSpec{
        http::kMaxBodyVar, "bytes",
        "The largest body the program holds: a response body (counted after decompression), a "
        "JSON argument read through @PATH or \"-\", a provisioning file and the bulk request "
        "built from it. A byte count with an optional suffix K, M or G (powers of 1024); 0 means "
        "no limit. Default: 1G.",
        readRow<&http::kMaxBodyVar, parseSize, +[](Settings& s, std::uint64_t v) { s.limits.max_body = v; }>},
    SettingSpec{http::kConnectTimeoutVar, "seconds",
                "Seconds to establish a connection (decimal, such as 2.5); 0 means no limit. Default: 10.",
                readRow<&http::kConnectTimeoutVar, parseSeconds,
                        +[](Settings& s, std::chrono::milliseconds v) { s.limits.connect = v; }>},
    SettingSpec{http::kIdleTimeoutVar, "seconds",
                "Seconds in which no byte moves either way before an exchange is given up; 0 means no "
                "limit. Default: 300.",
                readRow<&http::kIdleTimeoutVar, parseSeconds,
                        +[](Settings& s, std::chrono::milliseconds v) { s.limits.idle = v; }>},
    SettingSpec{http::kTimeoutVar, "seconds",
                "Seconds for a whole exchange, from connecting to the last byte of the response; 0 means "
                "no limit. Default: no limit.",
                readRow<&http::kTimeoutVar, parseSeconds,
                        +[](Settings& s, std::chrono::milliseconds v) { s.limits.total = v; }>},
};

} // namespace

std::span<const SettingSpec> settingsTable() {
    return kRows;
}

Result<Settings> readSettings(const Getenv& getenv) {
    Settings s;
    for (const SettingSpec& row : kRows) {
        const char* text = getenv(std::string(row.name).c_str());
        if (text == nullptr || *text == '\0') continue;
        if (Error e = row.read(text, s)) return fail(e);
    }
    return s;
}

Error overCap(std::string_view what, std::uint64_t cap) {
    return errors::Plain(std::string(what) + " is larger than " + http::cap_text(cap) + " (" +
                         std::string(http::kMaxBodyVar) + ")");
}

Result<std::uint64_t> parseSize(std::string_view text) {
    const auto bad = [] {
        return fail(errors::Plain("expected a byte count with an optional suffix K, M or G"));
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
        return fail(errors::Plain("too large"));
    return n << shift;
}

Result<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    const auto bad = [] {
        return fail(errors::Plain("expected non-negative decimal seconds such as 2 or 2.5"));
    };
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // "2." and "." are typos rather than numbers.
    if (!digits(whole) || !digits(frac) || (dot != std::string_view::npos && frac.empty()) ||
        (whole.empty() && frac.empty()))
        return bad();
    while (whole.size() > 1 && whole.front() == '0')
        whole.remove_prefix(1);
    if (whole.size() > 10) return fail(errors::Plain("more than 1000000000 seconds"));
    std::uint64_t secs = 0;
    if (!whole.empty()) std::from_chars(whole.data(), whole.data() + whole.size(), secs);
    // Milliseconds from the first three fraction digits; any further non-zero digit rounds up, so
    // a short time-out never becomes no time-out.
    std::uint64_t ms = 0;
    for (std::size_t i = 0; i < 3; ++i)
        ms = ms * 10 + (i < frac.size() ? static_cast<std::uint64_t>(frac[i] - '0') : 0);
    if (frac.size() > 3 && frac.substr(3).find_first_not_of('0') != std::string_view::npos) ++ms;
    std::uint64_t total = secs * 1000 + ms;
    if (total > kMaxSeconds * 1000) return fail(errors::Plain("more than 1000000000 seconds"));
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(total));
}

} // namespace qv::cli
