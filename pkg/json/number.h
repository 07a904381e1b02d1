// The rules of number texts in a checked body: how a literal reads (as a double, as a whole number
// in 64 bits) and how it prints (as it stands, or as its double in ECMAScript's form).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json::detail {

// The first byte of a number.
inline bool is_number(char c) {
    return c == '-' || (c >= '0' && c <= '9');
}

// A literal without a fraction or an exponent.
bool is_integer(std::string_view lit);
// The double of a number literal, correctly rounded; out of range: infinity or zero.
double to_double(std::string_view lit);
// An integer literal that fits 64 bits, as parse holds it: int64 when it fits one, else uint64.
// False when it fits neither (parse holds it as a double).
bool fits_64(std::string_view lit, bool& negative, std::uint64_t& magnitude);
// Why the number literal is not an unsigned whole number (as the decoding rules say), or empty.
std::string_view unsigned_whole(std::string_view lit, std::uint64_t& out);
// A number literal that a double prints as it stands: an integer of at most 15 digits other than
// -0 (exact as a double, and written in full), or a decimal that ECMAScript's number-to-string
// writes as it stands (no exponent, no trailing zero after the point, at most 15 significant
// digits, at least 1e-6).
bool prints_as_double(std::string_view lit);
// A number of free-form JSON that prints as it stands: an integer other than -0, or such a decimal.
bool prints_as_written(std::string_view lit);
// The literal reads as a finite double.
bool finite(std::string_view lit);
// Writes a number of free-form JSON as it prints: integers as their digits (-0 as 0), others as
// their double.
void write_number(std::string& out, std::string_view lit);

} // namespace qv::json::detail
