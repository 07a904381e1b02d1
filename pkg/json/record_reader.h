// Reading records from a checked body by their shape (record.h): which member each field reads,
// and the decoding rules applied to them, with the errors the typed decoding reports. The printer
// (printer.cpp) reads the same way.
#pragma once

#include "pkg/json/body.h"
#include "pkg/json/number.h"
#include "pkg/json/walker.h"
#include "pkg/text/text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace qv::json::detail {

// The value that each field of a record reads (at most 32 fields).
struct FieldValues {
    Span at[32];
    std::uint32_t present = 0;
    const Span* get(std::size_t i) const { return (present >> i) & 1 ? &at[i] : nullptr; }
    void set(std::size_t i, const Span& v) {
        at[i] = v;
        present |= std::uint32_t{1} << i;
    }
};

class RecordReader {
  public:
    explicit RecordReader(const Body& body) : w_(body) {}

    Error check_view(const BodyView& view) { return check_record(w_.root(), *view.shape, view.list_only); }

  protected:
    static Error record_error(const Shape& shape, char found);
    static Error wrong(std::string_view key, std::string_view expected, char found);
    static Error out_of_range(std::string_view key);

    // No number inside the value at v is too large for a double (integers keep their digits).
    // Values kept by parse: of members with the same key only the last counts.
    bool finite_numbers(At v);

    // The values the fields of the shape read from the object at v, as find_member finds them. One
    // walk over the members suffices while every key is unescaped and equals a field's key exactly
    // or none even without regard to case (of repeated keys the last counts); otherwise the
    // members are gathered and looked up by the full rules.
    // Without `Plain`, the values' `plain` is not looked for (checking needs it not).
    // Inlined into the checker and the printer, each of which walks every record through it.
    template <bool Plain = true> [[gnu::always_inline]] FieldValues field_values(At v, const Shape& shape) {
        FieldValues fv;
        bool simple = !shape.alike_keys;
        std::size_t hint = 0; // members mostly come in the order of the fields: look there first
        // The records of a list mostly have the same keys in the same order: each member's key is
        // first compared with the field that the member in its place had in the record before.
        const bool guess = !shape.alike_keys && guessed_for_ == &shape;
        std::array<std::uint8_t, 32> found;
        found.fill(kNoField);
        std::size_t member = 0;
        const auto expect = [&](std::size_t n) {
            if (!guess || n >= found.size() || guessed_[n] == kNoField) return std::string_view();
            return std::string_view(shape.quoted_keys[guessed_[n]].data(),
                                    shape.fields[guessed_[n]].key.size());
        };
        w_.each_member<Plain>(
            v,
            [&](std::string_view quoted, const StringScan& k, const Span& value, bool guessed)
                __attribute__((always_inline)) {
                    const std::size_t place = member++;
                    if (guessed) {
                        fv.set(guessed_[place], value);
                        found[place] = guessed_[place];
                        return;
                    }
                    simple = simple && !k.escaped;
                    if (!simple) return;
                    const std::string_view key = quoted.substr(1, quoted.size() - 2);
                    const std::size_t i = field_of_key(shape, key, hint, simple);
                    if (i == kNoKey) return;
                    fv.set(i, value);
                    // (Guesses are kept for shapes with slots: the others look near the last field.)
                    if (shape.multiplier != 0 && place < found.size() && shape.fields[i].key.size() <= 32)
                        found[place] = static_cast<std::uint8_t>(i);
                },
            expect);
        guessed_for_ = &shape;
        guessed_ = found;
        if (simple) return fv;
        fv = FieldValues{};
        const std::size_t first = members_.size();
        const Walker::Mark mark = w_.mark();
        w_.members(v, members_);
        for (std::size_t i = 0; i < shape.fields.size(); ++i)
            if (const Member* m = find_member(members_, first, shape.fields[i].key)) fv.set(i, m->value);
        members_.resize(first);
        w_.release(mark);
        return fv;
    }

    // The list of the record at the root, when it has elements (an absent list, or a record that is
    // null, has none); the root's members are gathered in members_ from `first` on.
    const Member* list_member(const Shape& shape, std::size_t first) {
        const At root = w_.root();
        if (w_.first(root) != '{') return nullptr;
        w_.members(root, members_);
        const Member* m = find_member(members_, first, shape.fields.front().key);
        if (m == nullptr || w_.first(m->value) != '[' || w_.empty_container(m->value)) return nullptr;
        return m;
    }

    static constexpr std::size_t kNoKey = std::size_t(-1);

    // The field whose key a member's unescaped key is exactly (kNoKey: none). A key that equals a
    // field's but for the case of letters turns `simple` off: the full rules decide it. `hint`: the
    // field to look at first (for shapes without slots), moved past the one found.
    [[gnu::always_inline]] static std::size_t field_of_key(const Shape& shape, std::string_view key,
                                                           std::size_t& hint, bool& simple) {
        const std::uint64_t prefix = key_prefix_in_text(key.data(), key.size());
        if (shape.multiplier != 0) {
            const unsigned s = shape.slots[shape.slot(prefix | kCaseBits, key.size())];
            if (s == 0) return kNoKey;
            const std::size_t i = s - 1;
            const std::string_view field = shape.fields[i].key;
            if (key.size() != field.size()) return kNoKey;
            if (prefix == shape.prefixes[i] && (key.size() <= 8 || key == field)) return i;
            if (qv::text::iequals(key, field)) simple = false;
            return kNoKey;
        }
        const std::size_t n = shape.fields.size();
        for (std::size_t step = 0; step < n; ++step) {
            const std::size_t i = hint + step < n ? hint + step : hint + step - n;
            const std::string_view field = shape.fields[i].key;
            if (key.size() == field.size() && prefix == shape.prefixes[i] &&
                (key.size() <= 8 || key == field)) {
                hint = i + 1 < n ? i + 1 : 0;
                return i;
            }
        }
        // The same first eight bytes but for the case of letters, at least, and then the whole key.
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view field = shape.fields[i].key;
            if (key.size() == field.size() && (prefix | kCaseBits) == (shape.prefixes[i] | kCaseBits) &&
                qv::text::iequals(key, field)) {
                simple = false;
                break;
            }
        }
        return kNoKey;
    }

    // Field f of a record as it shows, from its value at m (none when absent), by the rules of its
    // kind, which are written here alone: the printer and the row reader read every field through
    // this. It calls on `to` the one of these that fits, and returns what that returns:
    //   left_out()      absent or null, an empty text or free-form object, a time of 0, an empty or
    //                   absent list that its rule leaves out
    //   string(Text)    a text
    //   number(lit)     a number whose literal prints as written
    //   real(double)    a number that prints as its double
    //   boolean(bool)
    //   counter(n)      a count (0 when absent)
    //   object(Span)    a non-empty free-form object
    //   list(Span)      an array of records (maybe empty)
    //   null()          a list that its rule shows as null when absent
    template <class To>
    [[gnu::always_inline]] auto shown(const ShapeField& f, const Span* m, To& to) -> decltype(to.left_out()) {
        const char c = m != nullptr ? w_.first(*m) : 'n';
        switch (f.kind) {
        case FieldKind::Text:
        case FieldKind::OptText: {
            if (c == 'n') return to.left_out();
            const Text s = w_.string_now(*m);
            if (f.kind == FieldKind::Text && s.s.empty()) return to.left_out();
            return to.string(s);
        }
        case FieldKind::FreeObject:
            if (c == 'n' || w_.empty_container(*m)) return to.left_out();
            return to.object(*m);
        case FieldKind::Time:
        case FieldKind::OptNumber: {
            if (c == 'n') return to.left_out();
            // A time of 0 is left out, however it is written.
            const bool time = f.kind == FieldKind::Time;
            const std::string_view lit = w_.number(*m);
            if (prints_as_double(lit)) {
                if (time && lit == "0") return to.left_out();
                return to.number(lit);
            }
            const double d = to_double(lit);
            if (time && d == 0) return to.left_out();
            return to.real(d);
        }
        case FieldKind::OptBool:
            if (c == 'n') return to.left_out();
            return to.boolean(c == 't');
        case FieldKind::Counter: {
            std::uint64_t n = 0;
            if (c != 'n') unsigned_whole(w_.number(*m), n);
            return to.counter(n);
        }
        case FieldKind::List:
            if (c == 'n' || (f.rule == ListRule::LeftOut && w_.empty_container(*m))) {
                if (f.rule == ListRule::LeftOut) return to.left_out();
                return to.null();
            }
            return to.list(*m);
        }
        return to.left_out();
    }

    Error check_record(At v, const Shape& shape, bool list_only = false);
    [[gnu::always_inline]] inline Error check_field(const ShapeField& f, const Span* m);

    static constexpr std::uint8_t kNoField = 0xFF; // no field: a member of none

    Walker w_;
    // The field that each member of the last record read of `guessed_for_` had (see field_values).
    const Shape* guessed_for_ = nullptr;
    std::array<std::uint8_t, 32> guessed_{};
    std::vector<Member> members_; // the members of the open objects, innermost last
    std::vector<At> finite_todo_; // values still to look into, for finite_numbers
};

} // namespace qv::json::detail
