#include "pkg/duration/duration.h"

#include <array>
#include <cstdint>

namespace qv::duration {

namespace {

using std::chrono::nanoseconds;

struct Unit {
    std::string_view name;
    std::int64_t ns;
};

// Longest name first where one is the start of another ("ms" before "m").
constexpr std::array kUnits{
    Unit{"ms", 1'000'000},        Unit{"s", 1'000'000'000},      Unit{"m", 60'000'000'000},
    Unit{"h", 3'600'000'000'000}, Unit{"d", 86'400'000'000'000},
};

// Room for 18 decimal digits times a day in nanoseconds.
__extension__ typedef unsigned __int128 Wide;

constexpr std::int64_t kLongestNs = std::chrono::duration_cast<nanoseconds>(kLongest).count();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

Error refused() {
    return errors::PlainError("expected seconds such as 2 or 2.5, or a duration such as 500ms, 1m30s or 7d");
}

Error too_long() {
    return errors::PlainError("more than " + std::to_string(kLongest.count()) + " seconds");
}

} // namespace

Result<nanoseconds> parse(std::string_view text) {
    if (text.empty() || text.size() > kMaxText) return fail(refused());
    std::int64_t total = 0;
    for (std::string_view rest = text; !rest.empty();) {
        const bool first = rest.size() == text.size();
        std::size_t i = 0;
        while (i < rest.size() && is_digit(rest[i]))
            ++i;
        const std::string_view whole = rest.substr(0, i);
        std::string_view frac;
        if (i < rest.size() && rest[i] == '.') {
            const std::size_t start = ++i;
            while (i < rest.size() && is_digit(rest[i]))
                ++i;
            frac = rest.substr(start, i - start);
            if (frac.empty()) return fail(refused()); // "2." and "." are typos, not numbers
        }
        if (whole.empty() && frac.empty()) return fail(refused());
        rest.remove_prefix(i);
        std::int64_t unit = kUnits[1].ns;
        const auto* u = kUnits.begin();
        for (; u != kUnits.end(); ++u)
            if (rest.starts_with(u->name)) break;
        if (u != kUnits.end()) {
            unit = u->ns;
            rest.remove_prefix(u->name.size());
        } else if (!first || !rest.empty()) {
            // A number without a unit is seconds only as the whole text.
            return fail(refused());
        }
        // The whole units, checked against the longest duration digit by digit.
        std::int64_t n = 0;
        for (char c : whole) {
            n = n * 10 + (c - '0');
            if (n > kLongestNs / unit) return fail(too_long());
        }
        std::int64_t term = n * unit;
        // The fraction exactly, as digits over a power of ten (up to 18 of them, where a day's
        // eighteenth decimal is far below a nanosecond), rounded up to the nanosecond; any non-zero
        // digit after those rounds up as well.
        Wide digits = 0, scale = 1;
        bool beyond = false;
        for (std::size_t k = 0; k < frac.size(); ++k) {
            if (k < 18) {
                digits = digits * 10 + (frac[k] - '0');
                scale *= 10;
            } else if (frac[k] != '0') {
                beyond = true;
            }
        }
        const Wide part = digits * unit;
        term += static_cast<std::int64_t>((part + scale - 1) / scale);
        if (beyond && part % scale == 0) ++term;
        if (term > kLongestNs - total) return fail(too_long());
        total += term;
    }
    return nanoseconds(total);
}

std::string format(nanoseconds d) {
    const std::int64_t ns = d.count();
    for (auto u = kUnits.rbegin(); u != kUnits.rend(); ++u)
        if (ns != 0 && ns % u->ns == 0) return std::to_string(ns / u->ns) + std::string(u->name);
    if (ns == 0) return "0s";
    std::string frac = std::to_string(ns % 1'000'000'000);
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0')
        frac.pop_back();
    return std::to_string(ns / 1'000'000'000) + "." + frac + "s";
}

} // namespace qv::duration
