#include "pkg/json/record_reader.h"

#include "pkg/json/detail.h"
#include "pkg/json/number.h"

namespace qv::json::detail {

Error RecordReader::record_error(const Shape& shape, char found) {
    return errors::New("json: cannot decode " + std::string(shape.what) + ": expected an object, found " +
                       kind_of(found));
}

Error RecordReader::wrong(std::string_view key, std::string_view expected, char found) {
    return detail::key_error(key, "expected " + std::string(expected) + ", found " + kind_of(found));
}

Error RecordReader::out_of_range(std::string_view key) {
    return detail::key_error(key, "number out of range");
}

// No number inside the value at v is too large for a double (integers keep their digits).
// Values kept by parse: of members with the same key only the last counts (its value
// replaces the others), so a number out of range under a key given again later is no error.
bool RecordReader::finite_numbers(At v) {
    if (!w_.wide_numbers()) return true;
    std::vector<At>& todo = finite_todo_;
    todo.assign(1, v);
    while (!todo.empty()) {
        const At x = todo.back();
        todo.pop_back();
        const char c = w_.first(x);
        if (c == '[') {
            w_.elements(x, [&](const Span& e) { todo.push_back(e); });
        } else if (c == '{') {
            const std::size_t first = members_.size();
            const Walker::Mark mark = w_.mark();
            w_.members(x, members_);
            sort_members(members_, first); // keeps, of each key, its last value
            for (std::size_t i = first; i < members_.size(); ++i)
                todo.push_back(members_[i].value);
            members_.resize(first);
            w_.release(mark);
        } else if (is_number(c)) {
            const std::string_view lit = w_.number(x);
            if (!is_integer(lit) && !finite(lit)) return false;
        }
    }
    return true;
}

inline Error RecordReader::check_field(const ShapeField& f, const Span* m) {
    if (m == nullptr) return {};
    const char c = w_.first(*m);
    if (c == 'n') return {};
    if (!takes(f.kind, c)) return wrong(f.key, expected(f.kind), c);
    switch (f.kind) {
    case FieldKind::FreeObject:
        return finite_numbers(*m) ? Error{} : out_of_range(f.key);
    case FieldKind::Time:
    case FieldKind::OptNumber:
        return !w_.wide_numbers() || finite(w_.number(*m)) ? Error{} : out_of_range(f.key);
    case FieldKind::Counter: {
        std::uint64_t n = 0;
        std::string_view why = unsigned_whole(w_.number(*m), n);
        if (why.empty()) return {};
        return detail::key_error(f.key, "expected an unsigned integer, found " + std::string(why));
    }
    case FieldKind::List: {
        Error err;
        w_.elements(*m, [&](At e) {
            if (!err) err = check_record(e, *f.element);
        });
        return err;
    }
    default:
        return {};
    }
}

Error RecordReader::check_record(At v, const Shape& shape, bool list_only) {
    const char c = w_.first(v);
    if (c == 'n') return {};
    if (c != '{') return record_error(shape, c);
    const FieldValues fv = field_values<false>(v, shape);
    // The fields present, in their order (an absent field is no error).
    for (std::uint32_t present = list_only ? fv.present & 1 : fv.present; present != 0;
         present &= present - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(present));
        if (Error err = check_field(shape.fields[i], &fv.at[i])) return err;
    }
    return {};
}

} // namespace qv::json::detail

namespace qv::json {

Error check(const Body& body, const BodyView& view) {
    if (view.shape == nullptr) return {};
    detail::RecordReader r(body);
    return r.check_view(view);
}

} // namespace qv::json
