// The one printer of JSON documents, pretty or compact: responses from their checked body (body.h)
// by their record's shape, documents built in memory (JSON arguments, `provision test`, records a
// test constructs), and documents a caller puts together from both (a listing of many pages). The
// output formats of the command layer lay out its walk (Events) or the rows read from a body
// (rows.h) in their own forms, and write the lines of ndjson themselves. One set of rules: members sorted by
// key in byte order (keys shown with invalid UTF-8 as U+FFFD), strings escaped as write_string escapes them,
// numbers as the records print them, empty objects and arrays as {} and [] uncoloured, the console's colours.
//
//   std::string text;
//   json::Printer p({text}, {.colour = false});
//   p.value(body, {&shape});       // one document
//
//   json::Printer p({buf, 1 << 20, flush}, style);   // a document of many bodies, spilled in blocks
//   p.begin_object();
//   p.key("limit"); p.number(n);
//   p.key("things"); p.begin_array();
//   for (each page) p.elements(page_body, {&page_shape, true});
//   p.end();
//   p.end();
//
// Spacings: Pretty (two blanks a level, members and elements on lines of their own) and Compact (no
// blank or line break at all: one document on one line, members still sorted).
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/body.h"
#include "pkg/json/json.h"
#include "pkg/json/raw.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace qv::json {

enum class Spacing : std::uint8_t { Pretty, Compact };

struct Style {
    bool colour = false;
    Spacing spacing = Spacing::Pretty;
};

// Where printed text goes: appended to `text`, which is handed to `spill` whenever it holds at
// least `spill_at` bytes after a value (spill takes the text and leaves it empty), so that output of
// any size goes out in blocks and is never held whole. Without spill the text just grows.
struct Output {
    std::string& text;
    std::size_t spill_at = std::numeric_limits<std::size_t>::max();
    std::function<void(std::string&)> spill = {};
};

// A printed document as a walk of events, value by value in printed order: for writers that lay a
// document out in another form than JSON (the command layer's output formats). Keys and strings
// come decoded (they may hold invalid UTF-8, which writers show as U+FFFD); a key stays valid while
// its object is open. Numbers come as the text the printer writes for them.
class Events {
  public:
    virtual ~Events() = default;
    virtual void begin_object() = 0;
    virtual void begin_array() = 0;
    virtual void end() = 0; // closes the innermost object or array
    virtual void key(std::string_view k) = 0;
    // Whether a member of a record (whatever record, present or not) is wanted: false, and such a
    // member is passed over without events. The answer may be asked once for a record and taken
    // for every record of the same kind at the same depth of the walk.
    virtual bool wants(std::string_view key) {
        (void)key;
        return true;
    }
    virtual void string(std::string_view s) = 0;
    // A string with nothing to escape: printable ASCII without a double quote or a backslash.
    virtual void plain_string(std::string_view s) { string(s); }
    virtual void number_text(std::string_view text) = 0;
    virtual void boolean(bool b) = 0;
    virtual void null() = 0;
};

// Prints one value after another: each call that prints a value prints the next one: the top
// value, the value of the key() just printed, or the next element of the open array. The text holds
// exactly what was printed after each call.
class Printer {
  public:
    Printer(Output out, Style style);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // A checked body: the record of the view's shape, only its list (list_only), or, without a
    // shape, the body's value as it is. Check the body with check() first.
    void value(const Body& body, const BodyView& view = {});
    // A document in memory, printed exactly as its compact text (serialize) prints from a body.
    // Fails only for a document nested deeper than parse accepts (kMaxDepth).
    Error value(const json::value& v);
    void string(std::string_view s);
    void number(std::uint64_t n);
    void number(std::int64_t n);
    void number(double d);
    void number_text(std::string_view text); // a number as it is printed
    void boolean(bool b);
    void null();

    // Containers put together by the caller, who gives the members in the order to print (sorted
    // by key, to print as every other object prints).
    void begin_object();
    void begin_array();
    void key(std::string_view k);
    void end(); // closes the innermost object or array

    // The records of the view's list (as list_only shows it), each as the next element of the array
    // that is open.
    void elements(const Body& body, const BodyView& view);

  private:
    struct Level {
        bool object;
        std::size_t count;
    };
    void next_value(); // what comes before a value: in an array, the comma and the line break
    void newline(std::size_t depth, bool comma);
    void scalar(std::string_view colour, std::string_view text);
    void spill_if_full();

    Output out_;
    Style style_;
    std::vector<Level> levels_;
    std::string pad_ = ",\n";
};

// Each entry of a checked record as compact JSON (members sorted, no blank) on a line of its own:
// the records of its list (`list`: a page's list, or the one list_only shows), or the record itself.
void print_lines(const Body& body, const BodyView& view, bool list, Output out);

// Walks a checked body as print() prints it (a view without a shape: the body's value as it is),
// as events.
void walk(const Body& body, const BodyView& view, Events& events);

// One document, printed through a Printer of its own.
void print(const Body& body, const BodyView& view, Output out, Style style);
Error print(const value& v, Output out, Style style);
// Free-form JSON held as its text, printed as the body of that text.
Error print(const RawJson& v, Output out, Style style);
void pretty_to(std::string& out, const RawJson& v, bool colour);

} // namespace qv::json
