// The entries of a checked body as rows of cells: for each entry, the value of each chosen member
// as the printer prints it, read straight from the body's record (no walk of the members nobody
// chose, no copy of what needs no escape). What the command layer's column formats lay out.
#pragma once

#include "pkg/json/body.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::json {

// A member's value as printed, or its absence (a member the record leaves out, or none at all).
struct Cell {
    enum class Kind : std::uint8_t {
        Absent,
        String, // the decoded text (may hold anything, invalid UTF-8 too)
        Plain,  // a text with nothing to escape: printable ASCII without a double quote or a backslash
        Number, // as printed
        Bool,   // "true" or "false"
        Null,   // "null"
        Json    // an object or an array, as compact JSON with its members sorted
    };
    Kind kind = Kind::Absent;
    std::string_view text;
};

// A chosen member: the path of keys to it (a record's field, then the members of its free-form
// object), or, when `alternatives` is not empty, the first of these fields that the entry prints.
struct CellPath {
    std::span<const std::string> keys;
    std::span<const std::string_view> alternatives;
};

// Takes the rows, one call an entry; the cells hold until the call returns.
class Rows {
  public:
    virtual ~Rows() = default;
    virtual void row(std::span<const Cell> cells) = 0;
};

// The entries of a checked body with a shape (the records of its list when `list`: a page's list,
// or the one that list_only shows; otherwise the record itself), each as the cells of `paths`.
void rows(const Body& body, const BodyView& view, bool list, std::span<const CellPath> paths, Rows& out);

} // namespace qv::json
