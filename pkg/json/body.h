// Response bodies checked while they arrive and printed straight from their text.
//
// A BodyReader takes the body in the pieces in which the transfer hands it over, appends each to
// one buffer and passes over it at once, checking the text and recording where every object and
// array ends (TextScan). A body that pass is not sure of goes, once complete, to parse's own grammar
// (the same depth limit and leniency as parse: invalid UTF-8 kept, lone surrogate escapes read as
// U+FFFD), which gives parse's outcome and error. The Body that results is the text and that index:
// no document is built, no value allocated.
//
// A Shape says how a record is read from such a body and printed (the decoding rules of json.h):
// its fields, their kinds and omission rules. check() applies the decoding rules without printing;
// print() then writes the record pretty-printed exactly as the typed record would be.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json {

// A growing block of bytes on malloc and realloc: a large block grows by remapping its pages, not
// by copying them, so that it never needs twice its size while it grows.
class Buffer {
  public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // False when the memory cannot be had (the buffer is then unchanged). With `huge`, the block asks
    // for huge pages: only for a size known beforehand, since a block that grows by remapping ends up
    // holding more memory with them than without.
    bool reserve(std::size_t capacity, bool huge = false);
    bool append(const char* data, std::size_t size);
    bool append(std::string_view s) { return append(s.data(), s.size()); }
    bool push_back(char c) { return append(&c, 1); }
    void clear() { size_ = 0; }

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

namespace detail {

// Memory for large arrays: from 2 MiB up, aligned to 2 MiB and advised to be backed by huge pages,
// so that filling it costs a few page faults instead of hundreds (the kernel may decline; the
// memory works either way). Null when it cannot be had.
void* allocate_large(std::size_t bytes);
void free_large(void* p);

} // namespace detail

template <class T> struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U> LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = n <= std::size_t(-1) / sizeof(T) ? detail::allocate_large(n * sizeof(T)) : nullptr;
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { detail::free_large(p); }
    template <class U> bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};

// Where the containers of a text end (see Body).
using Ends = std::vector<std::uint64_t, LargeAllocator<std::uint64_t>>;
using Nexts = std::vector<std::uint32_t, LargeAllocator<std::uint32_t>>;

// A complete, valid JSON text and where its containers end.
class Body {
  public:
    Body() = default;
    std::string_view text() const { return text_.view(); }

  private:
    friend class BodyReader;
    friend class BodyWalker;
    Buffer text_;
    // Per object or array, in the order in which they open: the offset of its closing bracket, and
    // the number of the first container after it (past those nested in it).
    Ends ends_;
    Nexts nexts_;
    bool wide_numbers_ = true; // some number may lie beyond a double's range
};

class BodyReader {
  public:
    BodyReader();
    ~BodyReader();
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    // The length the transfer announced, to size the buffer once (a lying length costs nothing:
    // pages that are never written are never touched).
    void expect(std::uint64_t length);
    // The next piece. False when the memory for it cannot be had; a syntax error is reported by
    // finish(), once the whole body is known.
    bool write(const char* data, std::size_t size);
    // Bytes received so far.
    std::uint64_t received() const;
    // The body has ended: the checked body, or the error parse would report for the same text.
    Result<Body> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Records read from a body ----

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
    std::vector<std::size_t> sorted;      // the fields' indexes sorted by key: the printed order
    std::vector<std::string> printed[2];  // each key as printed without and with colour, ": " included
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

// The fields of a record described by a table of json.h, as a shape's fields (the kinds of the
// table's members map one to one onto the first six kinds).
template <class R, std::size_t N> std::vector<ShapeField> shape_fields(const Fields<R, N>& fields) {
    std::vector<ShapeField> out;
    for (const Field<R>& f : fields)
        out.push_back(ShapeField{f.key, static_cast<FieldKind>(f.member.index())});
    return out;
}

// What to show of a body: the record of `shape` at the top, or, with `list_only`, only the list
// that is the record's first field (an absent list as an empty one).
struct BodyView {
    const Shape* shape = nullptr;
    bool list_only = false;
};

// Applies the decoding rules of the shape to the body; the error is the one the typed decoding of
// the same body reports.
Error check(const Body& body, const BodyView& view);

// Appends the checked record pretty-printed (as pretty_to prints it), handing `out` to `spill`
// whenever it holds at least `spill_at` bytes after a value.
void print(const Body& body, const BodyView& view, std::string& out, bool colour, std::size_t spill_at,
           const std::function<void(std::string&)>& spill);

// Appends each entry of the checked record as compact JSON (members sorted, no blank) on a line of
// its own: the records of its list (`list`: a page's list, or the one list_only shows), or the
// record itself.
void print_lines(const Body& body, const BodyView& view, bool list, std::string& out, std::size_t spill_at,
                 const std::function<void(std::string&)>& spill);

// Walks the checked record as print() prints it, as events.
void walk(const Body& body, const BodyView& view, Events& events);

// A result ready to print: a checked body and what to show of it, or, where a result is held as a
// typed record, the printer of that record.
struct Printable {
    Body body;
    BodyView view;
    std::function<void(PrettyWriter&)> write; // set: print this instead of the body
};

namespace detail {

// How the scans below read a text: with the widest instructions the processor has, with those
// that every x86-64 processor has, or byte by byte. All find the same (tests compare them).
enum class ScanWidth { widest, sse2, bytes };

// Checks a text as it arrives and records where its containers end, as a Body keeps it, in one
// pass. Sure only of a text that parse surely accepts: not of an invalid text, nor of one that
// reaches a limit of parse's (deep nesting, long exponents) or holds a lone surrogate escape, which
// parse must judge.
class TextScan {
  public:
    TextScan(Ends& ends, Nexts& nexts, ScanWidth width = ScanWidth::widest);
    ~TextScan();
    TextScan(const TextScan&) = delete;
    TextScan& operator=(const TextScan&) = delete;

    // The length the text will have, to size the index once.
    void expect(std::size_t length);
    // The text received so far (it grows from call to call; it may move).
    void feed(std::string_view received);
    // The whole text, followed by 64 zero bytes: whether parse surely accepts it.
    bool finish(std::string_view text);
    // Some number may lie beyond a double's range.
    bool wide_numbers() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole text (followed by 64 zero bytes) through a TextScan.
bool scan_text(std::string_view text, ScanWidth width, Ends& ends, Nexts& nexts, bool& wide_numbers);

// Where the containers of a text that parse accepted end (`containers`: the number of its objects
// and arrays), byte by byte.
void index_containers(std::string_view text, std::size_t containers, Ends& ends, Nexts& nexts);

} // namespace detail

} // namespace qv::json
