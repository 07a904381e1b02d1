// Pieces of the parser, the writer, the printer and the decoding rules that the files of this
// module share, so that all read, write and report the same way.
#pragma once

#include "pkg/errors/errors.h"

#include <algorithm>
#include <boost/json/basic_parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json::detail {

// The options of every parse: the depth limit, invalid UTF-8 kept.
boost::json::parse_options parse_options();
// The text checked as parse checks it, building nothing: for a text that a body's scan leaves to
// parse. `used` is where an error stopped it; `containers` and `wide_numbers` say how large the
// body's index is and whether a number may lie beyond a double's range.
struct TextCheck {
    std::size_t used = 0;
    boost::system::error_code ec;
    std::size_t containers = 0;
    bool wide_numbers = false;
};
TextCheck check_text(std::string_view text);
// "json: <what> at line L, column C" for an error at `offset` of `text`.
Error parse_error(std::string_view text, std::size_t offset, const boost::system::error_code& ec);
// Rewrites every \u escape of a lone surrogate as \ufffd in place (the same length); false when
// there was none.
bool replace_lone_surrogates(char* text, std::size_t size);
// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or, negated, the length of
// its maximal ill-formed subpart.
int utf8_sequence(std::string_view s, std::size_t i);
// `json: key "<key>": <what>`
Error key_error(std::string_view key, std::string_view what);

// The key as write_string shows it with regard to UTF-8: each invalid sequence as U+FFFD (the
// order printed keys are sorted in). Valid keys are returned as they are; others are rebuilt in `buf`.
std::string_view shown_key(std::string_view key, std::string& buf);

// The colours of printed values, one escape per kind: a coloured piece is its escape, the text, then
// kReset.
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kKey = "\x1b[34;1m";
inline constexpr std::string_view kString = "\x1b[32;1m";
inline constexpr std::string_view kNumber = "\x1b[36;1m";
inline constexpr std::string_view kBool = "\x1b[33;1m";
inline constexpr std::string_view kNull = "\x1b[30;1m";
// What follows a printed key, without colour and with: the reset of the key's colour, the colon, a
// blank (none in the compact layout).
inline constexpr std::string_view kKeyEnd[2] = {": ", "\x1b[0m: "};
inline constexpr std::string_view kCompactKeyEnd[2] = {":", "\x1b[0m:"};

// A member's key as the printer prints it: quoted and escaped as write_string does, in its colour
// when `colour`, then the colon and (unless `compact`) a blank.
void write_key(std::string& out, std::string_view key, bool colour, bool compact = false);

// The compact encoding of v as the printer reads it back: as serialize writes it, but with the bytes
// of strings as they are (only the quote, the backslash and control bytes escaped), so that the
// printer sees invalid UTF-8 and sorts and shows keys as it does for a body.
void serialize_raw(std::string& out, const boost::json::value& v);

// The line break and blanks that start a line at `depth` levels (two blanks a level), after a comma
// when `comma`: a view into `pad`, which starts as ",\n" and grows with the deepest line printed.
// Inlined: the printer starts a line for every value it prints.
[[gnu::always_inline]] inline std::string_view line_start(std::string& pad, std::size_t depth, bool comma) {
    const std::size_t n = 2 + 2 * depth;
    if (pad.size() < n) pad.resize(std::max(n, 2 * pad.size()), ' ');
    return std::string_view(pad.data() + (comma ? 0 : 1), comma ? n : n - 1);
}

inline bool is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// The four hex digits at p as a number, or -1 when they are not all hex digits.
inline int hex4(const char* p) {
    int u = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        const int h = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (h < 0) return -1;
        u = u * 16 + h;
    }
    return u;
}

void write_int(std::string& out, std::int64_t n);
void write_uint(std::string& out, std::uint64_t n);
// A scalar (anything but an object or an array) in its compact form, without colour.
void write_scalar(std::string& out, const boost::json::value& v);

} // namespace qv::json::detail
