// JSON for the whole program: parsing (Boost.JSON), the compact writer, the pretty-printer and the
// decoding rules that every record follows.
//
// Numbers: integers that arrive as JSON integers stay exact (int64/uint64); other numbers are doubles
// and are written in ECMAScript's shortest round-trip form (1.5, 1e-7, 1e+21).
#pragma once

#include "pkg/errors/errors.h"

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// (a literal too large for a double reads as infinity and is written as null).
Result<value> parse(std::string_view text);

// One document from pieces of input (a file read in chunks), parsed as parse does it: the same
// depth limit, invalid UTF-8 kept, decimal literals correctly rounded. Stops after the document.
class StreamParser {
  public:
    StreamParser();
    ~StreamParser();
    StreamParser(const StreamParser&) = delete;
    StreamParser& operator=(const StreamParser&) = delete;
    // Parses from the bytes; returns how many it used (fewer once the document is complete).
    std::size_t write_some(const char* data, std::size_t size, boost::system::error_code& ec);
    // The input has ended.
    void finish(boost::system::error_code& ec);
    bool done() const;
    // The document, once done (null otherwise).
    value release();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes v as compact JSON (members in their stored order, no blanks).
std::string serialize(const value& v);
void serialize_to(std::string& out, const value& v);
// Appends s as a JSON string literal: \" \\ \n \r \t, \u00XX for other control characters,
// \u2028 and \u2029; "<", ">" and "&" as they are; invalid UTF-8 sequences as U+FFFD.
void write_string(std::string& out, std::string_view s);
// ECMAScript Number::toString of a finite double (shortest round trip).
std::string format_double(double d);
void write_double(std::string& out, double d);

// Appends v pretty-printed: two blanks per level, object members sorted by key in byte order,
// empty objects and arrays as {} and [] uncoloured; with colour, the SGR pieces of the console.
void pretty_to(std::string& out, const value& v, bool colour);
// The same, handing `out` to `spill` whenever it holds at least `spill_at` bytes after a value
// (spill takes the text and leaves `out` empty): output of any size goes out in blocks of about
// that size, and never needs to be held whole.
void pretty_to(std::string& out, const value& v, bool colour, std::size_t spill_at,
               const std::function<void(std::string&)>& spill);

// ---- Decoding rules shared by every record ----
// A member matches a field whose key equals it exactly, or else equals it ignoring ASCII case.
// Missing members and null leave the field as it is (empty); a value of another kind is an error
// that names the key: `json: key "limit": expected an unsigned integer, found a string`.
// Whole-number fields (uint64, int64) take JSON integers and also doubles that hold an exact whole
// number in range (100.0, 1e2); a fractional, negative (for uint64) or out-of-range number is an
// error ("found a fractional number", "found a negative number", "found a number out of range").

const value* find(const object& obj, std::string_view key);
// "an object", "an array", "a string", "a number", "a boolean", "null".
const char* kind_name(const value& v);

// The top-level value of a record must be an object or null (null leaves the record empty).
// `what` names the record in the error ("thing", "channels page").
Result<const object*> as_record(const value& v, std::string_view what);

Error get(const object& obj, std::string_view key, std::string& out);
Error get(const object& obj, std::string_view key, std::uint64_t& out);
Error get(const object& obj, std::string_view key, std::int64_t& out);
Error get(const object& obj, std::string_view key, double& out);
Error get(const object& obj, std::string_view key, std::optional<double>& out);
Error get(const object& obj, std::string_view key, std::optional<std::string>& out);
Error get(const object& obj, std::string_view key, std::optional<bool>& out);
// Free-form object (metadata): any JSON object; null leaves it empty.
Error get(const object& obj, std::string_view key, object& out);
// A list of strings: absent (no member, or null) stays nullopt, an empty array gives an empty list.
Error get(const object& obj, std::string_view key, std::optional<std::vector<std::string>>& out);

// A list of records: each element decoded by `decode_one` (an Error(const value&, T&) callable).
template <class T, class F>
Error get_list(const object& obj, std::string_view key, std::optional<std::vector<T>>& out, F decode_one);

// Writes `key: value` only when the field is not empty (the records' omission rule).
inline void put_if(object& o, std::string_view key, const std::string& s) {
    if (!s.empty()) o.emplace(key, s);
}
inline void put_if(object& o, std::string_view key, const object& m) {
    if (!m.empty()) o.emplace(key, m);
}

// ---- implementation of the template ----
Error wrong_kind(std::string_view key, std::string_view expected, const value& found);

template <class T, class F>
Error get_list(const object& obj, std::string_view key, std::optional<std::vector<T>>& out, F decode_one) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return wrong_kind(key, "an array", *v);
    const array& a = v->get_array();
    std::vector<T> list;
    list.reserve(a.size());
    for (const value& e : a) {
        T item{};
        if (Error err = decode_one(e, item)) return err;
        list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
}

} // namespace qv::json
