// How a record is read from a response body and printed: its Shape, built from the record's one
// table of fields (fields.h: Field), which the typed encoding and decoding read as well. The shape
// holds what reading and printing need at speed: the kinds and omission rules of the fields, their
// keys as printed, and a hash of the keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json {

// How a field is read and when it is left out of the printed record.
enum class FieldKind : std::uint8_t {
    Text,       // a string; left out when empty
    FreeObject, // any object (metadata); left out when empty
    Time,       // a number held as a double; left out when exactly zero
    OptNumber,  // a number held as a double; left out when absent
    OptText,    // a string; left out when absent
    OptBool,    // a boolean; left out when absent
    Counter,    // an unsigned whole number; always written
    List,       // an array of records of `element`; see ListRule
};

// The kind of JSON value a field of kind k takes besides null (which leaves any field empty), by
// the first byte of a value, and its words in the error for another ("expected a string"): the
// checker of bodies and the typed decoder judge a member by this one rule.
constexpr bool takes(FieldKind k, char c) {
    switch (k) {
    case FieldKind::Text:
    case FieldKind::OptText:
        return c == '"';
    case FieldKind::FreeObject:
        return c == '{';
    case FieldKind::Time:
    case FieldKind::OptNumber:
    case FieldKind::Counter:
        return c == '-' || (c >= '0' && c <= '9');
    case FieldKind::OptBool:
        return c == 't' || c == 'f';
    case FieldKind::List:
        return c == '[';
    }
    return false;
}
constexpr std::string_view expected(FieldKind k) {
    switch (k) {
    case FieldKind::Text:
    case FieldKind::OptText:
        return "a string";
    case FieldKind::FreeObject:
        return "an object";
    case FieldKind::Time:
    case FieldKind::OptNumber:
        return "a number";
    case FieldKind::Counter:
        return "an unsigned integer";
    case FieldKind::OptBool:
        return "a boolean";
    case FieldKind::List:
        return "an array";
    }
    return {};
}

// How a list field shows a missing list: as null, or not at all (then an empty list is left out too).
enum class ListRule : std::uint8_t { Null, LeftOut };

struct Shape;

struct ShapeField {
    std::string_view key;
    FieldKind kind;
    const Shape* element = nullptr; // List: the shape of its records
    ListRule rule = ListRule::Null;
};

// A record: its name in errors ("thing", "channels page") and its fields in decoding order.
struct Shape {
    std::string_view what;
    std::vector<ShapeField> fields;
    std::vector<std::size_t> sorted; // the fields' indexes sorted by key: the printed order
    // Each key as printed, ": " included: without and with colour, then the same compact (":").
    std::array<std::vector<std::string>, 4> printed;
    std::vector<std::uint64_t> prefixes;  // each key's first eight bytes, for quick comparison
    std::vector<std::string> quoted_keys; // each key followed by its closing quote and zero bytes
    bool alike_keys = false;              // two keys are equal without regard to case
    // The fields by a hash of a key's length and first eight bytes, letters' case aside: a key can
    // equal, even but for case, only the field in its slot. Each slot holds a field's index plus
    // one, or zero; `multiplier` is zero when no hash kept the fields apart.
    std::array<std::uint8_t, 128> slots{};
    std::uint64_t multiplier = 0;
    std::size_t slot(std::uint64_t folded_prefix, std::size_t size) const {
        return static_cast<std::size_t>(((folded_prefix + size) * multiplier) >> 57);
    }

    Shape(std::string_view what, std::vector<ShapeField> fields);
};

} // namespace qv::json
