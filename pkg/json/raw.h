// Free-form JSON (the metadata of records) held as its checked compact text, so that every number
// keeps the digits it came with (an integer too long for 64 bits included) and no document in
// memory ever has to hold one.
#pragma once

#include "pkg/errors/errors.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::json {

class Decoder;
class RawJson;
// A compact text known to be checked and in the held form (a record's encoding for printing).
RawJson held_text(std::string text);

// The compact text of one checked JSON value: parse's grammar and depth limit, no number beyond a
// double's range. Members keep their order (of a repeated key, the last value at the place of the
// first, as parse keeps them), no blank between tokens; numbers as the records write them
// (integers as their digits, -0 as 0, other numbers as their double); strings escaped as
// write_string escapes ASCII, bytes from 0x80 on kept as they came (so that the printer judges
// invalid UTF-8 as it does in a body). An object without members is held as no text at all, which
// is how a record leaves its free-form field out.
class RawJson {
  public:
    RawJson() = default;

    // The value of a whole text (`key` names it in the error of a number out of range); the errors
    // of parse for a text that is no JSON.
    static Result<RawJson> from_text(std::string_view text, std::string_view key);

    // A string as a value of its own.
    static RawJson string(std::string_view s);

    // Nothing held: absent, or an object without members.
    bool empty() const { return text_.empty(); }
    // The held text ("{}" when empty), which the printer prints like any body.
    std::string_view text() const { return text_.empty() ? std::string_view("{}") : std::string_view(text_); }
    // Appends the value as a request body carries it: the held text itself, unless a string holds
    // bytes from 0x80 on, which are then written as write_string writes them (invalid UTF-8 as
    // U+FFFD, C1 controls and the line separators escaped).
    void write_to(std::string& out) const;
    std::string encoded() const {
        std::string out;
        write_to(out);
        return out;
    }
    std::size_t size() const { return text().size(); }

    friend bool operator==(const RawJson& a, const RawJson& b) { return a.text_ == b.text_; }

  private:
    friend class Decoder;
    friend RawJson held_text(std::string text);
    std::string text_;
    bool high_ = false; // some string holds a byte from 0x80 on
};

} // namespace qv::json
