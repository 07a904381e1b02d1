// Records described by a table of their fields: one table gives a record's decoding (from a checked
// body, by the decoding rules below), its compact encoding (request bodies), the text it prints
// from, and its shape (record.h).
//
// Decoding rules shared by every record: a member matches a field whose key equals it exactly, or
// else equals it ignoring ASCII case (of a repeated key, the last value). Missing members and null
// leave the field as it is (empty); a value of another kind is an error that names the key:
// `json: key "limit": expected an unsigned integer, found a string`. Whole-number fields (uint64,
// int64) take integers and also numbers that hold an exact whole number in range (100.0, 1e2); a
// fractional, negative (for uint64) or out-of-range number is an error ("found a fractional number",
// "found a negative number", "found a number out of range"). A free-form object is held as its
// checked text (raw.h); a number in it beyond a double's range is an error that names the field's
// key: `json: key "metadata": number out of range`.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/body.h"
#include "pkg/json/json.h"
#include "pkg/json/raw.h"
#include "pkg/json/walker.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qv::json {

// A value of the body being decoded.
using BodyValue = detail::Span;

// Which text a record is written as: the request body's (strings as write_string writes them), or
// the text it prints from (strings keep their bytes from 0x80 on, as a body's do; see RawJson).
enum class Form : std::uint8_t { Request, Print };

// Reads records from a checked body by the decoding rules above.
class Decoder {
  public:
    explicit Decoder(const Body& body) : w_(body) {}

    BodyValue root();
    char first(const BodyValue& v) const { return w_.first(v); }

    // The record at v must be an object or null (null: `found` is false); `what` names it in the
    // error ("thing", "channels page").
    Error record(const BodyValue& v, std::string_view what, bool& found) const;

    // The values of the fields of the object at v (nullptr: no such member), looked up by their keys.
    template <std::size_t N>
    void find(const BodyValue& v, const std::array<std::string_view, N>& keys,
              std::array<std::optional<BodyValue>, N>& out);

    Error get(const std::optional<BodyValue>& v, std::string_view key, std::string& out);
    Error get(const std::optional<BodyValue>& v, std::string_view key, std::uint64_t& out);
    Error get(const std::optional<BodyValue>& v, std::string_view key, std::int64_t& out);
    Error get(const std::optional<BodyValue>& v, std::string_view key, double& out);
    Error get(const std::optional<BodyValue>& v, std::string_view key, std::optional<double>& out);
    Error get(const std::optional<BodyValue>& v, std::string_view key, std::optional<std::string>& out);
    Error get(const std::optional<BodyValue>& v, std::string_view key, std::optional<bool>& out);
    // Free-form object (metadata): any JSON object; null leaves it empty.
    Error get(const std::optional<BodyValue>& v, std::string_view key, RawJson& out);
    // A list of strings: absent (no member, or null) stays nullopt, an empty array gives an empty list.
    Error get(const std::optional<BodyValue>& v, std::string_view key,
              std::optional<std::vector<std::string>>& out);
    // The same into a plain list: absent leaves it as it is.
    Error get(const std::optional<BodyValue>& v, std::string_view key, std::vector<std::string>& out);

    // Each element of the array at v in turn, to `one` (an Error(Decoder&, const BodyValue&) callable),
    // until one fails.
    // `count`, when given, first learns how many elements there are.
    template <class F>
    Error each(const BodyValue& v, F one, void (*count)(std::size_t, void*) = nullptr, void* to = nullptr) {
        return each_element(
            v, [](Decoder& d, const BodyValue& e, void* f) -> Error { return (*static_cast<F*>(f))(d, e); },
            &one, count, to);
    }

    // A list of records: each element decoded by `one` (an Error(Decoder&, const BodyValue&, T&) callable).
    template <class T, class F>
    Error list(const std::optional<BodyValue>& v, std::string_view key, std::optional<std::vector<T>>& out,
               F one);

    // The value at v as free-form JSON (any value); `key` names it in the error.
    Error raw(const BodyValue& v, std::string_view key, RawJson& out);

    // `json: key "<key>": expected <expected>, found <the kind of the value that starts with found>`
    static Error wrong(std::string_view key, std::string_view expected, char found);

  private:
    // `each` with its callable passed by address: the walk of the array is compiled once, not once
    // for each kind of element.
    Error each_element(const BodyValue& v, Error (*one)(Decoder&, const BodyValue&, void*), void* f,
                       void (*count)(std::size_t, void*), void* to);

    detail::Walker w_;
    std::vector<detail::Member> members_;
    std::vector<BodyValue> elements_;
};

// A field whose value the record computes: a list of records, or a value with a rule of its own.
// `left_out` tells when the member is not written, `write` appends its value; `decode` reads the
// member (nullopt: absent) into r by the rules above.
template <class R> struct Computed {
    bool (*left_out)(const R& r);
    void (*write)(std::string& out, const R& r, Form form);
    Error (*decode)(Decoder& d, const std::optional<BodyValue>& v, std::string_view key, R& r);
};

// One field of a record R: its JSON key and the member that holds it. The kind of the member gives
// the omission rule of the encodings: a text, a list of texts or a free-form object is left out when
// empty, a time (double) or an integer when exactly zero, an optional when absent (a present
// optional is written whatever its value), a computed field when it says so.
// The table's order is the order of the compact encoding (request bodies) and of decoding; the
// printed form lists the same fields sorted by key. The first six kinds are in the order of a
// shape's field kinds (record.h), which a table maps onto one to one (checked there).
template <class R> struct Field {
    std::string_view key;
    std::variant<std::string R::*, RawJson R::*, double R::*, std::optional<double> R::*,
                 std::optional<std::string> R::*, std::optional<bool> R::*, std::int64_t R::*,
                 std::vector<std::string> R::*, Computed<R>>
        member;
};
template <class R, std::size_t N> using Fields = std::array<Field<R>, N>;

// The number of members of an aggregate (up to 16): a table of fields names each once.
namespace detail {
struct AnyMember {
    template <class T> operator T() const; // never defined: only asked about
};
template <class R, class... A> constexpr std::size_t member_count() {
    if constexpr (sizeof...(A) > 16) {
        return 0;
    } else if constexpr (requires { R{A{}..., AnyMember{}}; }) {
        return member_count<R, A..., AnyMember>();
    } else {
        return sizeof...(A);
    }
}
template <class V> constexpr bool same_member(const V& a, const V& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (requires { x == x; })
                return x == std::get<X>(b);
            else
                return false;
        },
        a);
}
} // namespace detail

// The table has a field for every member of R (a computed field stands for `computed` members) and
// names no member twice: a record and its table cannot drift apart unnoticed.
template <class R, std::size_t N>
constexpr bool covers(const Fields<R, N>& fields, std::size_t computed_members = 0) {
    std::size_t members = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].member.index() != std::variant_size_v<decltype(fields[i].member)> - 1) ++members;
        for (std::size_t j = 0; j < i; ++j)
            if (fields[i].key == fields[j].key || detail::same_member(fields[i].member, fields[j].member))
                return false;
    }
    const std::size_t computed = N - members;
    return members + (computed == 0 ? 0 : computed_members) == detail::member_count<R>() &&
           (computed == 0 || computed_members >= computed);
}

// The typed kinds of a record's table are the first six kinds of a shape, in the
// same order: a table maps onto a shape one to one.
template <class R>
constexpr bool kTableMatchesShape = [] {
    using M = decltype(Field<R>::member);
    return std::is_same_v<std::variant_alternative_t<std::size_t(FieldKind::Text), M>, std::string R::*> &&
           std::is_same_v<std::variant_alternative_t<std::size_t(FieldKind::FreeObject), M>, RawJson R::*> &&
           std::is_same_v<std::variant_alternative_t<std::size_t(FieldKind::Time), M>, double R::*> &&
           std::is_same_v<std::variant_alternative_t<std::size_t(FieldKind::OptNumber), M>,
                          std::optional<double> R::*> &&
           std::is_same_v<std::variant_alternative_t<std::size_t(FieldKind::OptText), M>,
                          std::optional<std::string> R::*> &&
           std::is_same_v<std::variant_alternative_t<std::size_t(FieldKind::OptBool), M>,
                          std::optional<bool> R::*>;
}();

// The fields of a record described by a table, as a shape's fields. Only the first six
// kinds of member can be read from a body this way.
template <class R, std::size_t N> std::vector<ShapeField> shape_fields(const Fields<R, N>& fields) {
    static_assert(kTableMatchesShape<R>, "the kinds of a table of fields and of a shape must agree");
    std::vector<ShapeField> out;
    for (const Field<R>& f : fields)
        out.push_back(ShapeField{f.key, static_cast<FieldKind>(f.member.index())});
    return out;
}

// Decodes the record at v (an object or null) by its table; `what` names it in the error.
template <class R, std::size_t N>
Error decode_record(Decoder& d, const BodyValue& v, std::string_view what, R& r, const Fields<R, N>& fields);
// The record from a whole text: parse's errors, then the decoding errors.
template <class R, class F> Error decode_text(std::string_view text, R& r, F decode);
// A record from a whole text by its from_json(Decoder&, const BodyValue&, T&), found by argument-dependent
// lookup.
template <class T> Error decode(std::string_view text, T& r) {
    return decode_text(text, r, [](Decoder& d, const BodyValue& v, T& out) { return from_json(d, v, out); });
}
// Appends the record's compact encoding: the fields that are not left out, in table order.
template <class R, std::size_t N>
void write_fields(std::string& out, const R& r, const Fields<R, N>& fields, Form form = Form::Request);
template <Form F, class R, std::size_t N>
void write_fields_as(std::string& out, const R& r, const Fields<R, N>& fields);
// The record as the text it prints from, held as free-form JSON.
template <class R, std::size_t N> RawJson to_raw(const R& r, const Fields<R, N>& fields);
// About the length of write_fields' text (exact for texts without escapes): what to reserve for it.
template <class R, std::size_t N> std::size_t size_hint(const R& r, const Fields<R, N>& fields);
// The record as a document in memory, for records without free-form or computed fields (which it
// would leave out).
template <class R, std::size_t N> object to_object(const R& r, const Fields<R, N>& fields);

// Writes a string, or a list of texts, as the form has it.
inline void write_text(std::string& out, std::string_view s, Form form) {
    if (form == Form::Request)
        write_string(out, s);
    else
        write_held_string(out, s);
}
void write_texts(std::string& out, const std::vector<std::string>& l, Form form);

// ---- implementation of the templates ----
template <std::size_t N>
void Decoder::find(const BodyValue& v, const std::array<std::string_view, N>& keys,
                   std::array<std::optional<BodyValue>, N>& out) {
    const std::size_t first = members_.size();
    const detail::Walker::Mark mark = w_.mark();
    w_.members(v, members_);
    for (std::size_t i = 0; i < N; ++i)
        if (const detail::Member* m = detail::find_member(members_, first, keys[i])) out[i] = m->value;
    members_.resize(first);
    w_.release(mark);
}

template <class T, class F>
Error Decoder::list(const std::optional<BodyValue>& v, std::string_view key,
                    std::optional<std::vector<T>>& out, F one) {
    if (!v || w_.first(*v) == 'n') return {};
    if (!takes(FieldKind::List, w_.first(*v))) return wrong(key, expected(FieldKind::List), w_.first(*v));
    std::vector<T> items;
    Error err = each(
        *v,
        [&](Decoder& d, const BodyValue& e) {
            T item{};
            Error e1 = one(d, e, item);
            items.push_back(std::move(item));
            return e1;
        },
        [](std::size_t n, void* list) { static_cast<std::vector<T>*>(list)->reserve(n); }, &items);
    if (err) return err;
    out = std::move(items);
    return {};
}

namespace detail {
// The omission rule of each kind of field.
inline bool left_out(const std::string& s) {
    return s.empty();
}
inline bool left_out(const RawJson& o) {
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

inline void write(std::string& out, const std::string& s, Form form) {
    write_text(out, s, form);
}
inline void write(std::string& out, const RawJson& m, Form form) {
    if (form == Form::Request)
        m.write_to(out);
    else
        out += m.text();
}
inline void write(std::string& out, double d, Form) {
    write_double(out, d);
}
void write(std::string& out, std::int64_t n, Form);
inline void write(std::string& out, const std::vector<std::string>& l, Form form) {
    write_texts(out, l, form);
}
inline void write(std::string& out, const std::optional<double>& d, Form) {
    write_double(out, *d);
}
inline void write(std::string& out, const std::optional<std::string>& s, Form form) {
    write_text(out, *s, form);
}
inline void write(std::string& out, const std::optional<bool>& b, Form) {
    out += *b ? "true" : "false";
}

inline std::size_t size_of(const std::string& s) {
    return s.size() + 2;
}
inline std::size_t size_of(const RawJson& m) {
    return m.size();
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
inline std::size_t size_of(const std::optional<double>&) {
    return 24;
}
inline std::size_t size_of(const std::optional<std::string>& s) {
    return s->size() + 2;
}
inline std::size_t size_of(const std::optional<bool>&) {
    return 5;
}

inline void put(object& o, std::string_view key, const std::string& s) {
    o.emplace(key, s);
}
inline void put(object& o, std::string_view key, const std::optional<std::string>& s) {
    o.emplace(key, *s);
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
        a.emplace_back(s);
    o.emplace(key, std::move(a));
}
template <class T> void put(object& o, std::string_view key, const std::optional<T>& v) {
    o.emplace(key, *v);
}
} // namespace detail

template <class R, std::size_t N>
Error decode_record(Decoder& d, const BodyValue& v, std::string_view what, R& r, const Fields<R, N>& fields) {
    bool found = false;
    if (Error e = d.record(v, what, found); e || !found) return e;
    std::array<std::string_view, N> keys;
    for (std::size_t i = 0; i < N; ++i)
        keys[i] = fields[i].key;
    std::array<std::optional<BodyValue>, N> values;
    d.find(v, keys, values);
    for (std::size_t i = 0; i < N; ++i) {
        const Field<R>& f = fields[i];
        Error e = std::visit(
            [&](auto m) {
                if constexpr (std::is_same_v<decltype(m), Computed<R>>)
                    return m.decode(d, values[i], f.key, r);
                else
                    return d.get(values[i], f.key, r.*m);
            },
            f.member);
        if (e) return e;
    }
    return {};
}

template <class R, class F> Error decode_text(std::string_view text, R& r, F decode) {
    auto body = body_of(text);
    if (!body) return body.error();
    Decoder d(*body);
    return decode(d, d.root(), r);
}

template <class R, std::size_t N>
void write_fields(std::string& out, const R& r, const Fields<R, N>& fields, Form form) {
    if (form == Form::Request)
        write_fields_as<Form::Request>(out, r, fields);
    else
        write_fields_as<Form::Print>(out, r, fields);
}

template <Form form, class R, std::size_t N>
void write_fields_as(std::string& out, const R& r, const Fields<R, N>& fields) {
    out += '{';
    bool first = true;
    for (const Field<R>& f : fields)
        std::visit(
            [&](const auto& m) {
                if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Computed<R>>) {
                    if (m.left_out(r)) return;
                } else if (detail::left_out(r.*m)) {
                    return;
                }
                if (!first) out += ',';
                first = false;
                write_string(out, f.key);
                out += ':';
                if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Computed<R>>)
                    m.write(out, r, form);
                else
                    detail::write(out, r.*m, form);
            },
            f.member);
    out += '}';
}

template <class R, std::size_t N> RawJson to_raw(const R& r, const Fields<R, N>& fields) {
    std::string text;
    text.reserve(size_hint(r, fields));
    write_fields(text, r, fields, Form::Print);
    return held_text(std::move(text));
}

template <class R, std::size_t N> std::size_t size_hint(const R& r, const Fields<R, N>& fields) {
    std::size_t n = 2;
    for (const Field<R>& f : fields)
        std::visit(
            [&](const auto& m) {
                if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Computed<R>>) {
                    n += f.key.size() + 28;
                } else if (!detail::left_out(r.*m)) {
                    n += f.key.size() + 4 + detail::size_of(r.*m);
                }
            },
            f.member);
    return n;
}

template <class R, std::size_t N> object to_object(const R& r, const Fields<R, N>& fields) {
    object o;
    for (const Field<R>& f : fields)
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (!std::is_same_v<M, RawJson R::*> && !std::is_same_v<M, Computed<R>>)
                    if (!detail::left_out(r.*m)) detail::put(o, f.key, r.*m);
            },
            f.member);
    return o;
}

} // namespace qv::json
