// Decoding: the rules every record follows when it is read from a document.
#include "pkg/json/detail.h"
#include "pkg/json/json.h"
#include "pkg/text/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace qv::json {

using text::iequals;

using detail::key_error;
using errors::New;

namespace detail {

Error key_error(std::string_view key, std::string_view what) {
    std::string msg = "json: key ";
    write_string(msg, key);
    msg += ": ";
    msg += what;
    return New(std::move(msg));
}

} // namespace detail

namespace {

// Why a number is not a whole number within [lo, hi], or an empty text when it is one.
template <class T> std::string_view whole_number(const value& v, T& out) {
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    if (v.is_int64()) {
        std::int64_t n = v.get_int64();
        if constexpr (lo == 0) {
            if (n < 0) return "a negative number";
        }
        out = static_cast<T>(n);
        return {};
    }
    if (v.is_uint64()) {
        std::uint64_t n = v.get_uint64();
        if (n > static_cast<std::uint64_t>(hi)) return "a number out of range";
        out = static_cast<T>(n);
        return {};
    }
    double d = v.get_double();
    if (std::isfinite(d) && d != std::trunc(d)) return "a fractional number";
    if (d < 0 && lo == 0 && d != 0) return "a negative number";
    // 2^64 and 2^63 are exact doubles; the bounds exclude them.
    constexpr double lim = lo == 0 ? 18446744073709551616.0 : 9223372036854775808.0;
    if (!(d < lim) || !(d >= -lim)) return "a number out of range";
    out = static_cast<T>(d);
    return {};
}

template <class T>
Error get_whole(const object& obj, std::string_view key, T& out, std::string_view expected) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (is_big_integer(*v))
        return key_error(key, "expected " + std::string(expected) + ", found a number out of range");
    if (!v->is_number()) return wrong_kind(key, expected, *v);
    T n{};
    std::string_view why = whole_number(*v, n);
    if (!why.empty())
        return key_error(key, "expected " + std::string(expected) + ", found " + std::string(why));
    out = n;
    return {};
}

} // namespace

namespace {

// find for a read or a mutable object: the member of that key, else the first whose key equals it
// ignoring ASCII case.
template <class O> auto find_member(O& obj, std::string_view key) -> decltype(&obj.begin()->value()) {
    if (auto it = obj.find(key); it != obj.end()) return &it->value();
    for (auto& m : obj) {
        if (iequals(m.key(), key)) return &m.value();
    }
    return nullptr;
}

} // namespace

const value* find(const object& obj, std::string_view key) {
    return find_member(obj, key);
}

value* find(object& obj, std::string_view key) {
    return find_member(obj, key);
}

const char* kind_name(const value& v) {
    switch (v.kind()) {
    case kind::object:
        return "an object";
    case kind::array:
        return "an array";
    case kind::string:
        return is_big_integer(v) ? "a number" : "a string";
    case kind::int64:
    case kind::uint64:
    case kind::double_:
        return "a number";
    case kind::bool_:
        return "a boolean";
    case kind::null:
        return "null";
    }
    return "an unknown value";
}

Error wrong_kind(std::string_view key, std::string_view expected, const value& found) {
    return key_error(key, "expected " + std::string(expected) + ", found " + kind_name(found));
}

namespace {

template <class V> auto record_of(V& v, std::string_view what) -> Result<decltype(&v.get_object())> {
    if (v.is_object()) return &v.get_object();
    if (v.is_null()) return nullptr;
    return fail(
        New("json: cannot decode " + std::string(what) + ": expected an object, found " + kind_name(v)));
}

} // namespace

Result<const object*> as_record(const value& v, std::string_view what) {
    return record_of(v, what);
}

Result<object*> as_record(value& v, std::string_view what) {
    return record_of(v, what);
}

Error get(const object& obj, std::string_view key, std::string& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string() || is_big_integer(*v)) return wrong_kind(key, "a string", *v);
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
}

Error get(const object& obj, std::string_view key, std::uint64_t& out) {
    return get_whole(obj, key, out, "an unsigned integer");
}

Error get(const object& obj, std::string_view key, std::int64_t& out) {
    return get_whole(obj, key, out, "an integer");
}

Error get(const object& obj, std::string_view key, double& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (is_big_integer(*v)) {
        // A numeric field is a double: a long integer is rounded to one.
        const auto& digits = v->get_string();
        std::from_chars(digits.data() + 1, digits.data() + digits.size(), out);
        if (!std::isfinite(out)) return key_error(key, "number out of range");
        return {};
    }
    if (!v->is_number()) return wrong_kind(key, "a number", *v);
    if (v->is_int64()) {
        out = static_cast<double>(v->get_int64());
    } else if (v->is_uint64()) {
        out = static_cast<double>(v->get_uint64());
    } else {
        if (!std::isfinite(v->get_double())) return key_error(key, "number out of range");
        out = v->get_double();
    }
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<double>& out) {
    double d = 0;
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (Error e = get(obj, key, d)) return e;
    out = d;
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<std::string>& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string() || is_big_integer(*v)) return wrong_kind(key, "a string", *v);
    out.emplace(v->get_string().data(), v->get_string().size());
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<bool>& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_bool()) return wrong_kind(key, "a boolean", *v);
    out = v->get_bool();
    return {};
}

Error get(const object& obj, std::string_view key, object& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return wrong_kind(key, "an object", *v);
    if (Error e = check_finite(*v, key)) return e;
    out = v->get_object();
    return {};
}

Error take(object& obj, std::string_view key, object& out) {
    value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return wrong_kind(key, "an object", *v);
    if (Error e = check_finite(*v, key)) return e;
    // Move-assigning between storages would copy: out is made anew from the member instead and
    // shares the document's storage (parse's arena, which lives as long as anything uses it).
    std::destroy_at(&out);
    std::construct_at(&out, std::move(v->get_object()));
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return wrong_kind(key, "an array of strings", *v);
    const array& a = v->get_array();
    std::vector<std::string> list;
    list.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_string() || is_big_integer(a[i])) {
            return key_error(key, "element " + std::to_string(i) + ": expected a string, found " +
                                      kind_name(a[i]));
        }
        list.emplace_back(a[i].get_string().data(), a[i].get_string().size());
    }
    out = std::move(list);
    return {};
}

Error get(const object& obj, std::string_view key, std::vector<std::string>& out) {
    std::optional<std::vector<std::string>> list;
    if (Error e = get(obj, key, list)) return e;
    if (list) out = std::move(*list);
    return {};
}

Error check_finite(const value& root, std::string_view key) {
    // Iterative, as the writers are: a document may nest deeply.
    std::vector<const value*> todo{&root};
    while (!todo.empty()) {
        const value* v = todo.back();
        todo.pop_back();
        if (v->is_double() && !std::isfinite(v->get_double())) return key_error(key, "number out of range");
        if (v->is_object())
            for (const auto& m : v->get_object())
                todo.push_back(&m.value());
        else if (v->is_array())
            for (const auto& e : v->get_array())
                todo.push_back(&e);
    }
    return {};
}

} // namespace qv::json
