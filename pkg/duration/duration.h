// Durations as people type them, one grammar for every option and variable of both programs: a
// bare decimal number of seconds ("2", "2.5", ".5") or one or more terms of a decimal number and a
// unit ("500ms", "2s", "1.5m", "1h30m", "7d"; units ms, s, m, h, d). Each reader then applies its
// own bounds (whether 0 means "no limit", the shortest and the longest it takes, how it rounds).
#pragma once

#include "pkg/errors/errors.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::duration {

// The longest text read (longer is refused before it is looked at) and the longest duration.
inline constexpr std::size_t kMaxText = 64;
inline constexpr std::chrono::seconds kLongest{1'000'000'000};

// The duration a text names, to the nanosecond; digits finer than that round it up, so a short
// time-out never becomes none. Refused: an empty text, a sign, blanks, an exponent, "2." and ".",
// a number without a unit after another term ("1m30"), an unknown unit, more than kLongest.
Result<std::chrono::nanoseconds> parse(std::string_view text);

// A duration in its largest whole unit, as parse reads it back: "1d", "12h", "90m", "30s",
// "250ms"; what is no whole number of milliseconds, in nanoseconds as a decimal of seconds.
std::string format(std::chrono::nanoseconds d);

} // namespace qv::duration
