// JSON for the whole program: parsing (Boost.JSON), the compact writer, the decoding rules that
// every record follows and the records' tables of fields. Printing: print.h; response bodies: body.h.
//
// Numbers: integers that arrive as JSON integers stay exact (int64/uint64); other numbers are doubles
// and are written in ECMAScript's shortest round-trip form (1.5, 1e-7, 1e+21).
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
// (a literal too large for a double reads as infinity, which decoding refuses; an integer literal
// too long for 64 bits keeps its digits, see is_big_integer).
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

// Integers too long for 64 bits keep every digit: the parser holds such a literal as a string value
// marked by a leading byte 0xFF, which never begins any other string (parse and string_value keep a
// leading invalid byte 0xFF as U+FFFD, the way it is printed anyway). Writers print the digits as a
// number; decoding treats the value as a number.
bool is_big_integer(const value& v);
// A string value for a text: a leading byte 0xFF becomes U+FFFD, so that no text reads as a number.
value string_value(std::string_view s);
// A number too large for a double (1e400) is held as infinity; a decoded member refuses it. The
// error names the key: `json: key "metadata": number out of range`.
Error check_finite(const value& v, std::string_view key);

// Writes v as compact JSON (members in their stored order, no blanks).
std::string serialize(const value& v);
void serialize_to(std::string& out, const value& v);
void serialize_object_to(std::string& out, const object& o);
// Appends s as a JSON string literal: \" \\ \n \r \t, \u00XX for other control characters, DEL and
// the C1 controls (U+0080 to U+009F), \u2028 and \u2029; "<", ">" and "&" as they are; invalid UTF-8
// sequences as U+FFFD.
void write_string(std::string& out, std::string_view s);
// ECMAScript Number::toString of a finite double (shortest round trip).
std::string format_double(double d);
void write_double(std::string& out, double d);

// Appends v pretty-printed, as the printer (print.h) prints a document in memory.
void pretty_to(std::string& out, const value& v, bool colour);

// ---- Decoding rules shared by every record ----
// A member matches a field whose key equals it exactly, or else equals it ignoring ASCII case.
// Missing members and null leave the field as it is (empty); a value of another kind is an error
// that names the key: `json: key "limit": expected an unsigned integer, found a string`.
// Whole-number fields (uint64, int64) take JSON integers and also doubles that hold an exact whole
// number in range (100.0, 1e2); a fractional, negative (for uint64) or out-of-range number is an
// error ("found a fractional number", "found a negative number", "found a number out of range").

const value* find(const object& obj, std::string_view key);
value* find(object& obj, std::string_view key);
// "an object", "an array", "a string", "a number", "a boolean", "null".
const char* kind_name(const value& v);

// The top-level value of a record must be an object or null (null leaves the record empty).
// `what` names the record in the error ("thing", "channels page").
Result<const object*> as_record(const value& v, std::string_view what);
// The same for a document that is no longer needed: the record may move parts out of it.
Result<object*> as_record(value& v, std::string_view what);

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
// The same into a plain list: absent leaves it as it is.
Error get(const object& obj, std::string_view key, std::vector<std::string>& out);

// The same for a member of a document that is no longer needed: the object is moved out of it for
// nothing, and `out` then shares the document's storage (parse's arena stays alive while it does).
Error take(object& obj, std::string_view key, object& out);

// A list of records: each element decoded by `decode_one` (an Error(const value&, T&) callable).
// From a mutable document (obj not const), each element is released as soon as it is decoded, so
// that the records grow while the document shrinks.
template <class O, class T, class F>
requires std::is_same_v<std::remove_const_t<O>, object>
    Error get_list(O& obj, std::string_view key, std::optional<std::vector<T>>& out, F decode_one);

// Writes `key: value` only when the field is not empty (the records' omission rule).
inline void put_if(object& o, std::string_view key, const std::string& s) {
    if (!s.empty()) o.emplace(key, string_value(s));
}
inline void put_if(object& o, std::string_view key, const object& m) {
    if (!m.empty()) o.emplace(key, m);
}

// ---- Records described by a table of their fields ----
// A field whose value the record computes: a list of records, or a value with a rule of its own.
// `encode` gives the member's value (nullopt: left out); `decode` reads the member `key` of a
// record's object into r by the rules above.
template <class R> struct Computed {
    std::optional<value> (*encode)(const R& r);
    Error (*decode)(const object& obj, std::string_view key, R& r);
};

// One field of a record R: its JSON key and the member that holds it. The kind of the member gives
// the omission rule of the encodings: a text, a list of texts or an object is left out when empty,
// a time (double) or an integer when exactly zero, an optional when absent (a present optional is
// written whatever its value), a computed field when its encoding gives nothing.
// The table's order is the order of the compact encoding (request bodies) and of decoding; the
// printed form lists the same fields sorted by key. The first six kinds are in the order of a
// shape's field kinds (record.h), which a table maps onto one to one (checked there).
template <class R> struct Field {
    std::string_view key;
    std::variant<std::string R::*, object R::*, double R::*, std::optional<double> R::*,
                 std::optional<std::string> R::*, std::optional<bool> R::*, std::int64_t R::*,
                 std::vector<std::string> R::*, Computed<R>>
        member;
};
template <class R, std::size_t N> using Fields = std::array<Field<R>, N>;

// Decodes the fields from obj by the rules above. From a mutable document, objects are moved out.
template <class R, std::size_t N> Error decode_fields(const object& obj, R& r, const Fields<R, N>& fields);
template <class R, std::size_t N> Error decode_fields(object& obj, R& r, const Fields<R, N>& fields);
// The record as a JSON object, with the fields that are not left out, in table order.
template <class R, std::size_t N> object to_object(const R& r, const Fields<R, N>& fields);
// The compact encoding of to_object, appended to out without building it.
template <class R, std::size_t N> void write_fields(std::string& out, const R& r, const Fields<R, N>& fields);
// About the length of write_fields' text (exact for texts without escapes and records without
// objects): what to reserve for it.
template <class R, std::size_t N> std::size_t size_hint(const R& r, const Fields<R, N>& fields);

// ---- implementation of the templates ----
Error wrong_kind(std::string_view key, std::string_view expected, const value& found);

template <class O, class T, class F>
requires std::is_same_v<std::remove_const_t<O>, object>
    Error get_list(O& obj, std::string_view key, std::optional<std::vector<T>>& out, F decode_one) {
    auto* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return wrong_kind(key, "an array", *v);
    auto& a = v->get_array();
    std::vector<T> list;
    list.reserve(a.size());
    for (auto& e : a) {
        T item{};
        if (Error err = decode_one(e, item)) return err;
        if constexpr (!std::is_const_v<O>) e = nullptr;
        list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
}

namespace detail {
// The omission rule of each kind of field.
inline bool left_out(const std::string& s) {
    return s.empty();
}
inline bool left_out(const object& o) {
    return o.empty();
}
inline bool left_out(double t) {
    return t == 0;
}
inline bool left_out(std::int64_t n) {
    return n == 0;
}
inline bool left_out(const std::vector<std::string>& l) {
    return l.empty();
}
template <class T> bool left_out(const std::optional<T>& o) {
    return !o.has_value();
}

inline void put(object& o, std::string_view key, const std::string& s) {
    o.emplace(key, string_value(s));
}
inline void put(object& o, std::string_view key, const std::optional<std::string>& s) {
    o.emplace(key, string_value(*s));
}
inline void put(object& o, std::string_view key, const object& m) {
    o.emplace(key, m);
}
inline void put(object& o, std::string_view key, double d) {
    o.emplace(key, d);
}
inline void put(object& o, std::string_view key, std::int64_t n) {
    o.emplace(key, n);
}
inline void put(object& o, std::string_view key, const std::vector<std::string>& l) {
    array a;
    a.reserve(l.size());
    for (const auto& s : l)
        a.push_back(string_value(s));
    o.emplace(key, std::move(a));
}
template <class T> void put(object& o, std::string_view key, const std::optional<T>& v) {
    o.emplace(key, *v);
}

inline void write(std::string& out, const std::string& s) {
    write_string(out, s);
}
inline void write(std::string& out, const object& m) {
    serialize_object_to(out, m);
}
inline void write(std::string& out, double d) {
    write_double(out, d);
}
void write(std::string& out, std::int64_t n);
void write(std::string& out, const std::vector<std::string>& l);
inline void write(std::string& out, const std::optional<value>& v) {
    serialize_to(out, *v);
}
inline void write(std::string& out, const std::optional<double>& d) {
    write_double(out, *d);
}
inline void write(std::string& out, const std::optional<std::string>& s) {
    write_string(out, *s);
}
inline void write(std::string& out, const std::optional<bool>& b) {
    out += *b ? "true" : "false";
}

inline std::size_t size_of(const std::string& s) {
    return s.size() + 2;
}
inline std::size_t size_of(const object& m) {
    return 2 + 24 * m.size();
}
inline std::size_t size_of(double) {
    return 24;
}
inline std::size_t size_of(std::int64_t) {
    return 20;
}
inline std::size_t size_of(const std::vector<std::string>& l) {
    std::size_t n = 2;
    for (const auto& s : l)
        n += s.size() + 3;
    return n;
}
inline std::size_t size_of(const std::optional<value>&) {
    return 24;
}
inline std::size_t size_of(const std::optional<double>&) {
    return 24;
}
inline std::size_t size_of(const std::optional<std::string>& s) {
    return s->size() + 2;
}
inline std::size_t size_of(const std::optional<bool>&) {
    return 5;
}

// What a field holds in r: the member itself, or the value a computed field gives.
template <class R, class M> decltype(auto) field_value(const R& r, M R::*m) {
    return r.*m;
}
template <class R> std::optional<value> field_value(const R& r, const Computed<R>& c) {
    return c.encode(r);
}

template <class Obj, class R, std::size_t N> Error decode_fields(Obj& obj, R& r, const Fields<R, N>& fields) {
    for (const Field<R>& f : fields) {
        Error e = std::visit(
            [&](auto m) {
                if constexpr (std::is_same_v<decltype(m), Computed<R>>) {
                    return m.decode(obj, f.key, r);
                } else if constexpr (std::is_same_v<decltype(m), object R::*> && !std::is_const_v<Obj>) {
                    return take(obj, f.key, r.*m);
                } else {
                    return get(obj, f.key, r.*m);
                }
            },
            f.member);
        if (e) return e;
    }
    return {};
}
} // namespace detail

template <class R, std::size_t N> Error decode_fields(const object& obj, R& r, const Fields<R, N>& fields) {
    return detail::decode_fields(obj, r, fields);
}

template <class R, std::size_t N> Error decode_fields(object& obj, R& r, const Fields<R, N>& fields) {
    return detail::decode_fields(obj, r, fields);
}

template <class R, std::size_t N> object to_object(const R& r, const Fields<R, N>& fields) {
    object o;
    for (const Field<R>& f : fields)
        std::visit(
            [&](const auto& m) {
                decltype(auto) v = detail::field_value(r, m);
                if (!detail::left_out(v)) detail::put(o, f.key, v);
            },
            f.member);
    return o;
}

template <class R, std::size_t N>
void write_fields(std::string& out, const R& r, const Fields<R, N>& fields) {
    out += '{';
    bool first = true;
    for (const Field<R>& f : fields)
        std::visit(
            [&](const auto& m) {
                decltype(auto) v = detail::field_value(r, m);
                if (detail::left_out(v)) return;
                if (!first) out += ',';
                first = false;
                write_string(out, f.key);
                out += ':';
                detail::write(out, v);
            },
            f.member);
    out += '}';
}

template <class R, std::size_t N> std::size_t size_hint(const R& r, const Fields<R, N>& fields) {
    std::size_t n = 2;
    for (const Field<R>& f : fields)
        std::visit(
            [&](const auto& m) {
                decltype(auto) v = detail::field_value(r, m);
                if (!detail::left_out(v)) n += f.key.size() + 4 + detail::size_of(v);
            },
            f.member);
    return n;
}

} // namespace qv::json
