// The rules of number texts in a checked body: how a literal reads (as a double, as a whole number
// in 64 bits) and how it prints (as it stands, or as its double in ECMAScript's form).
#pragma once

#include "pkg/json/detail.h"
#include "pkg/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace qv::json::detail {

// The first byte of a number.
inline bool is_number(char c) {
    return c == '-' || (c >= '0' && c <= '9');
}

// How printing writes a number literal: whether it is an integer and, for a decimal, whether
// ECMAScript's number-to-string writes it as it stands: no exponent, no trailing zero after the
// point, at most 15 significant digits (so it is the shortest form of its double), and at least
// 1e-6. One pass over the literal.
struct NumberForm {
    bool integer;
    bool canonical; // a decimal as described
};

inline NumberForm number_form(std::string_view lit) {
    const char* p = lit.data();
    const char* const e = p + lit.size();
    if (*p == '-') ++p;
    const char* const whole = p;
    while (p < e && is_digit(*p))
        ++p;
    if (p == e) return {true, false};
    if (*p != '.') return {false, false}; // an exponent
    // A whole part of 0 is no significant digit, nor are the zeros after the point that follow it.
    const bool zero_whole = p - whole == 1 && *whole == '0';
    auto significant = static_cast<std::size_t>(zero_whole ? 0 : p - whole);
    ++p;
    std::size_t zeros = 0;
    if (zero_whole) {
        for (; p < e && *p == '0'; ++p)
            ++zeros;
    }
    const char* const rest = p;
    while (p < e && is_digit(*p))
        ++p;
    if (p != e) return {false, false}; // an exponent
    significant += static_cast<std::size_t>(p - rest);
    return {false, e[-1] != '0' && significant > 0 && significant <= 15 && zeros <= 5};
}

inline bool is_integer(std::string_view lit) {
    for (char c : lit)
        if (c == '.' || c == 'e' || c == 'E') return false;
    return true;
}

// The double of a number literal, correctly rounded; out of range: infinity or zero.
inline double to_double(std::string_view lit) {
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        const bool negative = lit.front() == '-';
        auto e = lit.find_first_of("eE");
        const bool large = e != std::string_view::npos ? lit[e + 1] != '-' : true;
        double mag = large ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -mag : mag;
    }
    return d;
}

// An integer literal that fits 64 bits, as parse holds it: int64 when it fits one, else uint64.
// False when it fits neither (parse holds it as a double).
inline bool fits_64(std::string_view lit, bool& negative, std::uint64_t& magnitude) {
    negative = lit.front() == '-';
    std::string_view digits = negative ? lit.substr(1) : lit;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec != std::errc{}) return false;
    if (negative && magnitude > std::uint64_t{1} << 63) return false;
    return true;
}

// Why the number literal is not an unsigned whole number (as the decoding rules say), or empty.
inline std::string_view unsigned_whole(std::string_view lit, std::uint64_t& out) {
    if (is_integer(lit)) {
        bool negative = false;
        std::uint64_t m = 0;
        if (fits_64(lit, negative, m)) {
            if (negative && m != 0) return "a negative number";
            out = negative ? 0 : m;
            return {};
        }
        return "a number out of range"; // an integer too long for 64 bits, of either sign
    }
    double d = to_double(lit);
    if (std::isfinite(d) && d != std::trunc(d)) return "a fractional number";
    if (d < 0 && d != 0) return "a negative number";
    if (!(d < 18446744073709551616.0) || !(d >= -18446744073709551616.0)) return "a number out of range";
    out = static_cast<std::uint64_t>(d);
    return {};
}

// A number literal that a double prints as it stands: an integer of at most 15 digits other than
// -0 (exact as a double, and written in full), or a canonical decimal.
inline bool prints_as_double(std::string_view lit) {
    const NumberForm f = number_form(lit);
    if (!f.integer) return f.canonical;
    const bool negative = lit.front() == '-';
    return lit.size() - (negative ? 1 : 0) <= 15 && lit != "-0";
}

// A number of free-form JSON that prints as it stands: an integer other than -0, or a canonical
// decimal.
inline bool prints_as_written(std::string_view lit) {
    const NumberForm f = number_form(lit);
    return f.integer ? lit != "-0" : f.canonical;
}

// The literal reads as a finite double: only one with an exponent or with hundreds of digits can
// be too large.
inline bool finite(std::string_view lit) {
    if (lit.size() < 300) {
        bool exponent = false;
        for (char c : lit)
            exponent = exponent || c == 'e' || c == 'E';
        if (!exponent) return true;
    }
    return std::isfinite(to_double(lit));
}

// Writes a number of free-form JSON as the typed path prints it: integers as their digits (-0 as
// 0), others as their double.
inline void write_number(std::string& out, std::string_view lit) {
    if (prints_as_written(lit)) {
        out.append(lit);
    } else if (lit == "-0") {
        out += '0';
    } else {
        write_double(out, to_double(lit));
    }
}

} // namespace qv::json::detail
