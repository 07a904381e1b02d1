// Decoding: the rules every record follows when it is read from a checked body (fields.h).
#include "pkg/json/detail.h"
#include "pkg/json/fields.h"
#include "pkg/json/number.h"

#include <cmath>
#include <limits>

namespace qv::json {

using detail::key_error;
using detail::kind_of;
using errors::New;

namespace detail {

// The key passes through write_string, so a quote, a line break or a control byte inside it comes
// out escaped and cannot break up the message.
Error key_error(std::string_view key, std::string_view what) {
    std::string msg = "json: key ";
    write_string(msg, key);
    msg += ": ";
    msg += what;
    return New(std::move(msg));
}

// The form makes no difference here, because an integer is spelled the same in both.
void write(std::string& out, std::int64_t n, Form) {
    write_int(out, n);
}

} // namespace detail

// Callers pass the first byte of the value as `found`, which is enough for kind_of to name its
// kind in the message.
Error Decoder::wrong(std::string_view key, std::string_view expected, char found) {
    return key_error(key, "expected " + std::string(expected) + ", found " + kind_of(found));
}

namespace {

// Why the number literal is not a whole number in 64 signed bits, or empty.
std::string_view signed_whole(std::string_view lit, std::int64_t& out) {
    // Integer literals stay off the double path, which would round long ones: 9007199254740993
    // would become 9007199254740992.
    if (detail::is_integer(lit)) {
        bool negative = false;
        std::uint64_t m = 0;
        if (!detail::fits_64(lit, negative, m)) return "a number out of range";
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative && m > max) return "a number out of range";
        // The magnitude 2^63 is one more than the largest int64, so negating it after the cast
        // would overflow; -9223372036854775808 is therefore mapped to the minimum directly.
        out = negative
                  ? (m == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m))
                  : static_cast<std::int64_t>(m);
        return {};
    }
    const double d = detail::to_double(lit);
    // 2.5 stops here, while 1e2 goes on as 100. An infinite value skips this test and is refused
    // by the range check below.
    if (std::isfinite(d) && d != std::trunc(d)) return "a fractional number";
    // 2^63 is an exact double; the bounds exclude it.
    constexpr double lim = 9223372036854775808.0;
    // The cast below is undefined outside the range of int64, so this check must come first.
    // Written as negations, it refuses NaN too; -2^63 itself passes.
    if (!(d < lim) || !(d >= -lim)) return "a number out of range";
    out = static_cast<std::int64_t>(d);
    return {};
}

} // namespace

BodyValue Decoder::root() {
    const detail::At at = w_.root();
    BodyValue v;
    v.pos = at.pos;
    v.index = at.index;
    std::uint32_t next = 0;
    // end_of also fills in `plain`; the `next` it requires is not used afterwards.
    v.end = w_.end_of(at.pos, next, v.plain);
    return v;
}

// Elements_ serves as a stack shared by nested arrays: a call works only on the entries from
// `first` up and cuts the list back to `first` at the end, whether or not an element failed.
Error Decoder::each_element(const BodyValue& v, Error (*one)(Decoder&, const BodyValue&, void*), void* f,
                            void (*count)(std::size_t, void*), void* to) {
    const std::size_t first = elements_.size();
    w_.elements(v, [&](const detail::Span& e) { elements_.push_back(e); });
    if (count != nullptr) count(elements_.size() - first, to);
    Error err;
    for (std::size_t i = first; i < elements_.size() && !err; ++i) {
        // A copy, not a reference: `one` may decode a nested array through this same decoder, and
        // the growth of elements_ could move its storage.
        const BodyValue e = elements_[i];
        err = one(*this, e, f);
    }
    elements_.resize(first);
    return err;
}

// Null is not an error but leaves `found` false, on which decode_record returns early and keeps
// the record as it was.
Error Decoder::record(const BodyValue& v, std::string_view what, bool& found) const {
    const char c = w_.first(v);
    found = c == '{';
    if (found || c == 'n') return {};
    return New("json: cannot decode " + std::string(what) + ": expected an object, found " + kind_of(c));
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, std::string& out) {
    if (!v || w_.first(*v) == 'n') return {};
    if (!takes(FieldKind::Text, w_.first(*v))) return wrong(key, expected(FieldKind::Text), w_.first(*v));
    out.assign(w_.string(*v));
    return {};
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, std::optional<std::string>& out) {
    if (!v || w_.first(*v) == 'n') return {};
    if (!takes(FieldKind::OptText, w_.first(*v)))
        return wrong(key, expected(FieldKind::OptText), w_.first(*v));
    // An empty string still makes the optional present, unlike null or a missing member.
    out.emplace(w_.string(*v));
    return {};
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, std::uint64_t& out) {
    if (!v || w_.first(*v) == 'n') return {};
    if (!takes(FieldKind::Counter, w_.first(*v)))
        return wrong(key, expected(FieldKind::Counter), w_.first(*v));
    // Parsed into a local, so a refused number leaves the caller's field unchanged.
    std::uint64_t n = 0;
    const std::string_view why = detail::unsigned_whole(w_.number(*v), n);
    if (!why.empty()) return key_error(key, "expected an unsigned integer, found " + std::string(why));
    out = n;
    return {};
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, std::int64_t& out) {
    if (!v || w_.first(*v) == 'n') return {};
    if (!detail::is_number(w_.first(*v))) return wrong(key, "an integer", w_.first(*v));
    std::int64_t n = 0;
    const std::string_view why = signed_whole(w_.number(*v), n);
    if (!why.empty()) return key_error(key, "expected an integer, found " + std::string(why));
    out = n;
    return {};
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, double& out) {
    if (!v || w_.first(*v) == 'n') return {};
    if (!takes(FieldKind::Time, w_.first(*v))) return wrong(key, expected(FieldKind::Time), w_.first(*v));
    // A numeric field is a double: a long integer is rounded to one.
    const double d = detail::to_double(w_.number(*v));
    // Reached by a literal too large for a double, such as 1e400.
    if (!std::isfinite(d)) return key_error(key, "number out of range");
    out = d;
    return {};
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, std::optional<double>& out) {
    // Null must be caught here as well: the plain double overload accepts it without touching `d`,
    // and the field would then become a present 0.
    if (!v || w_.first(*v) == 'n') return {};
    double d = 0;
    if (Error e = get(v, key, d)) return e;
    out = d;
    return {};
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, std::optional<bool>& out) {
    if (!v || w_.first(*v) == 'n') return {};
    const char c = w_.first(*v);
    if (!takes(FieldKind::OptBool, c)) return wrong(key, expected(FieldKind::OptBool), c);
    out = c == 't';
    return {};
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, RawJson& out) {
    if (!v || w_.first(*v) == 'n') return {};
    // Raw takes a value of any kind, so the restriction to objects has to be made before calling
    // it.
    if (!takes(FieldKind::FreeObject, w_.first(*v)))
        return wrong(key, expected(FieldKind::FreeObject), w_.first(*v));
    return raw(*v, key, out);
}

Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key,
                   std::optional<std::vector<std::string>>& out) {
    if (!v || w_.first(*v) == 'n') return {};
    if (w_.first(*v) != '[') return wrong(key, "an array of strings", w_.first(*v));
    std::vector<std::string> list;
    Error err;
    w_.elements(*v, [&](const detail::Span& e) {
        // The callback has no way to end the walk, so after the first error the remaining elements
        // are passed over.
        if (err) return;
        if (w_.first(e) != '"') {
            // The list holds the elements accepted so far, so its size is the index of the failing
            // one: in ["a", 5] the error names element 1.
            err = key_error(key, "element " + std::to_string(list.size()) + ": expected a string, found " +
                                     kind_of(w_.first(e)));
            return;
        }
        list.emplace_back(w_.string(e));
    });
    if (err) return err;
    out = std::move(list);
    return {};
}

// Going through the optional overload keeps absent and empty apart: null leaves `out` as it is, []
// replaces it with an empty list.
Error Decoder::get(const std::optional<BodyValue>& v, std::string_view key, std::vector<std::string>& out) {
    std::optional<std::vector<std::string>> list;
    if (Error e = get(v, key, list)) return e;
    if (list) out = std::move(*list);
    return {};
}

} // namespace qv::json
