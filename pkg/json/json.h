// Documents in memory (Boost.JSON): parsing and the compact writer with its string escapes and
// number text. Records and their decoding rules: fields.h; free-form text: raw.h; printing: print.h;
// response bodies: body.h.
//
// Numbers: integers that arrive as JSON integers stay exact (int64/uint64); other numbers are doubles
// and are written in ECMAScript's shortest round-trip form (1.5, 1e-7, 1e+21). A document in memory
// holds an integer too long for 64 bits as its double: what must keep such a number exactly (the
// free-form metadata of records, a response printed from its body) is held as its checked text
// instead (raw.h, body.h), never as a document.
#pragma once

#include "pkg/errors/errors.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qv::json {

using boost::json::array;
using boost::json::kind;
using boost::json::object;
using boost::json::value;

// Deepest nesting that parse accepts. The writers below are iterative and safe at any depth, but
// Boost.JSON destroys and copies values recursively (about 75 and 110 bytes of stack per level):
// at 100,000 levels destroying one value takes more than 7 MB of an 8 MB stack. At 10,000 levels
// destroying or copying a parsed document stays near 1 MB.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses one complete JSON document; anything but white space after it is an error.
// Errors read "json: <what> at line L, column C" (lines and columns count from 1, columns in bytes).
// Invalid UTF-8 inside strings is kept as it is (write_string prints it as U+FFFD), and a \u escape of
// a lone surrogate reads as U+FFFD. Integers that fit stay int64 or uint64; other numbers are doubles
// (a literal too large for a double reads as infinity; an integer literal too long for 64 bits reads
// as its double, correctly rounded).
Result<value> parse(std::string_view text);

// Writes v as compact JSON (members in their stored order, no blanks).
std::string serialize(const value& v);
void serialize_to(std::string& out, const value& v);
void serialize_object_to(std::string& out, const object& o);
// Appends s as a JSON string literal: \" \\ \n \r \t, \u00XX for other control characters, DEL and
// the C1 controls (U+0080 to U+009F), \u2028 and \u2029; "<", ">" and "&" as they are; invalid UTF-8
// sequences as U+FFFD.
void write_string(std::string& out, std::string_view s);
// The same in the held form of free-form text (raw.h): bytes from 0x80 on as they are. True when
// there was such a byte.
bool write_held_string(std::string& out, std::string_view s);
// ECMAScript Number::toString of a finite double (shortest round trip).
std::string format_double(double d);
void write_double(std::string& out, double d);

// Appends v pretty-printed, as the printer (print.h) prints a document in memory.
void pretty_to(std::string& out, const value& v, bool colour);

// Writes `key: value` only when the text is not empty (the records' omission rule).
inline void put_if(object& o, std::string_view key, const std::string& s) {
    if (!s.empty()) o.emplace(key, s);
}

} // namespace qv::json
