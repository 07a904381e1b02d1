// The walk of a checked body as the printer prints it (BodyPrinter), over a sink that writes what
// it finds: printed text (TextSink, into Out) or, in printer.cpp, events. Shared by the printer and
// by the row reader (rows.cpp), which prints a cell's object or array through it.
#pragma once

#include "pkg/json/detail.h"
#include "pkg/json/number.h"
#include "pkg/json/print.h"
#include "pkg/json/record_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace qv::json::detail {

// An open object or array of BodyPrinter::value.
struct ValueFrame {
    bool object;
    std::size_t first; // object: its members in members_ from here
    std::size_t next;  // object: the next member to print
    Walker::Mark mark;
    At cursor;       // array: the next element
    std::size_t end; // array: where it closes
    std::size_t count;
};

// The printer's output, written through a pointer straight into the caller's text, which goes to
// `spill` whenever it holds at least `spill_at` bytes after a value. The text is kept longer than
// what it holds (its tail not yet written), so that appending is a copy and a pointer's step.
class Out {
  public:
    Out(std::string& dest, std::size_t spill_at, const std::function<void(std::string&)>& spill)
        : dest_(dest), spill_at_(spill_at), spill_(spill) {
        // Room for one spill's worth at once: the text is not regrown block by block.
        open(dest_.size(), spill_ && spill_at_ <= (std::size_t{64} << 20) ? spill_at_ + kBlock : kBlock);
    }
    ~Out() { close(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    // Inlined: the printer appends a few bytes at a time, and a call costs more than the copy.
    [[gnu::always_inline]] Out& operator+=(char c) {
        if (cur_ == lim_) grow(1);
        *cur_++ = c;
        return *this;
    }
    [[gnu::always_inline]] Out& operator+=(std::string_view s) {
        if (s.size() > static_cast<std::size_t>(lim_ - cur_)) grow(s.size());
        copy(cur_, s.data(), s.size());
        cur_ += s.size();
        return *this;
    }
    [[gnu::always_inline]] void value_done() {
        if (used() >= spill_at_ && spill_) {
            close();
            spill_(dest_);
            open(dest_.size(), kBlock);
        }
    }

  private:
    static constexpr std::size_t kBlock = std::size_t{1} << 16;

    std::size_t used() const { return static_cast<std::size_t>(cur_ - dest_.data()); }

    // The text `size` bytes long, with room for `room` more (bytes past `size` are written before
    // they are read).
    void open(std::size_t size, std::size_t room) {
        dest_.resize_and_overwrite(std::max(size + room, dest_.capacity()),
                                   [](char*, std::size_t n) { return n; });
        cur_ = dest_.data() + size;
        lim_ = dest_.data() + dest_.size();
    }
    void grow(std::size_t need) { open(used(), std::max(need, dest_.size())); }
    void close() { dest_.resize(used()); }

    // Most pieces are a few bytes long: they are copied inline, with fixed-size moves that read
    // and write only inside the piece (two that overlap for 4 to 16 bytes).
    [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t n) {
        if (n >= 8 && n <= 16) {
            std::uint64_t a, b;
            std::memcpy(&a, from, 8);
            std::memcpy(&b, from + n - 8, 8);
            std::memcpy(to, &a, 8);
            std::memcpy(to + n - 8, &b, 8);
        } else if (n >= 4 && n < 8) {
            std::uint32_t a, b;
            std::memcpy(&a, from, 4);
            std::memcpy(&b, from + n - 4, 4);
            std::memcpy(to, &a, 4);
            std::memcpy(to + n - 4, &b, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i)
                to[i] = from[i];
        } else {
            std::memcpy(to, from, n);
        }
    }

    std::string& dest_;
    std::size_t spill_at_;
    const std::function<void(std::string&)>& spill_;
    char* cur_ = nullptr;
    char* lim_ = nullptr;
};

// What the walk of a body writes, as printed text (TextSink) or as events (EventSink): the walk
// below decides what is printed and in which order, a sink only how.
class TextSink {
  public:
    // The output is the sink's own while it prints (a member, not a reference: a reference would
    // be read again after every byte written, as a byte may alias it).
    TextSink(const Output& out, const Style& style, const std::string& pad)
        : out_(out.text, out.spill_at, out.spill), colour_(style.colour),
          compact_(style.spacing == Spacing::Compact),
          keys_(static_cast<std::size_t>(style.colour) + (compact_ ? 2u : 0u)), pad_(pad) {
        key_start_ = colour_ ? kKey : "";
        key_end_ = compact_ ? kCompactKeyEnd[colour_] : kKeyEnd[colour_];
    }

    // The start of a record (its brace comes with its first field), and whether its field i at
    // `depth` is wanted (see Events::wants).
    [[gnu::always_inline]] void record_begin() {}
    [[gnu::always_inline]] bool wants(const Shape&, std::size_t, std::size_t) { return true; }
    // Field i of a record at `depth` open levels: the brace that opens the record comes with the first.
    [[gnu::always_inline]] void field(const Shape& shape, std::size_t i, std::size_t depth, bool& first) {
        if (first) out_ += '{';
        newline(depth + 1, !first);
        first = false;
        out_ += shape.printed[keys_][i];
    }
    // The end of a record; `none`: it had no field to show.
    [[gnu::always_inline]] void record_end(std::size_t depth, bool none) {
        if (none) {
            out_ += "{}";
        } else {
            newline(depth);
            out_ += '}';
        }
    }
    // An empty object or array ('{' or '[').
    [[gnu::always_inline]] void empty(char c) { out_ += c == '{' ? "{}" : "[]"; }
    // An object or array that has members or elements, opened ('{' or '[') and closed at `level`.
    [[gnu::always_inline]] void open(char c) { out_ += c; }
    [[gnu::always_inline]] void close(std::size_t level, bool object) {
        newline(level);
        out_ += object ? '}' : ']';
    }
    // A member of a free-form object, or an element of an array, at `level` (after a comma when
    // `comma`).
    [[gnu::always_inline]] void member(const Member& m, std::size_t level, bool comma) {
        newline(level, comma);
        if (colour_) out_ += key_start_;
        if (m.as_is) {
            out_ += m.quoted();
        } else {
            put_string(m.key);
        }
        out_ += key_end_;
    }
    [[gnu::always_inline]] void element(std::size_t level, bool comma) { newline(level, comma); }
    // The end of an entry printed on a line of its own.
    void line_end() {
        out_ += '\n';
        out_.value_done();
    }

    [[gnu::always_inline]] void string(Text s) {
        coloured(kString);
        if (s.plain) {
            // As it stands in the body, between its quotes.
            out_ += std::string_view(s.s.data() - 1, s.s.size() + 2);
        } else {
            put_string(s.s);
        }
        reset();
        out_.value_done();
    }
    // A number as it is printed.
    [[gnu::always_inline]] void number_text(std::string_view text) {
        coloured(kNumber);
        out_ += text;
        reset();
        out_.value_done();
    }
    void double_value(double d) {
        tmp_.clear();
        write_double(tmp_, d);
        number_text(tmp_);
    }
    // A number of free-form JSON, as the typed path prints it.
    [[gnu::always_inline]] void free_number(std::string_view lit) {
        if (prints_as_written(lit)) return number_text(lit);
        tmp_.clear();
        write_number(tmp_, lit);
        number_text(tmp_);
    }
    [[gnu::always_inline]] void boolean(bool b) {
        coloured(kBool);
        out_ += b ? "true" : "false";
        reset();
        out_.value_done();
    }
    [[gnu::always_inline]] void null() {
        coloured(kNull);
        out_ += "null";
        reset();
        out_.value_done();
    }

  private:
    // A line break and the blanks of `depth` levels, after a comma when `comma`.
    [[gnu::always_inline]] void newline(std::size_t depth, bool comma = false) {
        if (compact_) {
            if (comma) out_ += ',';
            return;
        }
        out_ += line_start(pad_, depth, comma);
    }
    // Text through one of the writers of json.h, which write to a string.
    void put_string(std::string_view s) {
        tmp_.clear();
        write_string(tmp_, s);
        out_ += tmp_;
    }
    void coloured(std::string_view sgr) {
        if (colour_) out_ += sgr;
    }
    void reset() {
        if (colour_) out_ += kReset;
    }

    Out out_;
    bool colour_;
    bool compact_;
    std::size_t keys_; // which of a shape's printed keys: colour and layout
    std::string pad_;  // a copy of the printer's: a member for the same reason as out_
    std::string tmp_;  // text of one value, for the writers of json.h
    std::string_view key_start_;
    std::string_view key_end_;
};

// Walks the values of one body, at any depth of the document around them, as the records'
// shapes print them: what it finds goes to the sink.
template <class Sink> class BodyPrinter : public RecordReader {
  public:
    template <class... A>
    explicit BodyPrinter(const Body& body, A&&... sink) : RecordReader(body), out_(sink...) {}

    // The view at `depth` open levels.
    void print_view(const BodyView& view, std::size_t depth) {
        At root = w_.root();
        if (view.shape == nullptr) {
            Span v;
            v.pos = root.pos;
            v.index = root.index;
            std::uint32_t next = root.index;
            v.end = w_.end_of(root.pos, next, v.plain);
            return value(v, depth);
        }
        if (!view.list_only) return record(root, *view.shape, depth);
        std::size_t count = 0;
        const std::size_t first = members_.size();
        if (const Member* m = list_member(*view.shape, first)) {
            out_.open('[');
            w_.elements(m->value, [&](At e) {
                out_.element(depth + 1, count++ > 0);
                record(e, *view.shape->fields.front().element, depth + 1);
            });
            out_.close(depth, false);
        } else {
            out_.empty('[');
        }
        members_.resize(first);
    }

    // The records of the view's list as elements of an array open at `depth` levels that holds
    // `count` elements so far (and then the more printed).
    void elements(const BodyView& view, std::size_t depth, std::size_t& count) {
        const std::size_t first = members_.size();
        if (const Member* m = list_member(*view.shape, first))
            w_.elements(m->value, [&](At e) {
                out_.element(depth + 1, count++ > 0);
                record(e, *view.shape->fields.front().element, depth + 1);
            });
        members_.resize(first);
    }

    // Each entry on a line of its own: the records of the record's list (`list`: the list of a page,
    // or the one that list_only shows), or the record itself.
    void lines(const BodyView& view, bool list) {
        if (!list) {
            record(w_.root(), *view.shape, 0);
            return out_.line_end();
        }
        const std::size_t first = members_.size();
        if (const Member* m = list_member(*view.shape, first))
            w_.elements(m->value, [&](At e) {
                record(e, *view.shape->fields.front().element, 0);
                out_.line_end();
            });
        members_.resize(first);
    }

    // The value at m of field f (a free-form object, or a list of records), or any value of a
    // free-form object, as the top value.
    void field_value(const ShapeField& f, const Span& m) {
        if (f.kind != FieldKind::List) return value(m, 0);
        if (w_.empty_container(m)) return out_.empty('[');
        list(m, *f.element, 0);
    }
    void any_value(const Span& m) { value(m, 0); }

  private:
    // The record at v (an object or null, as checked) at `depth` open levels.
    // A record that is null prints as the empty record (its counters and null lists still show).
    void record(At v, const Shape& shape, std::size_t depth) {
        const FieldValues fv = w_.first(v) == '{' ? field_values(v, shape) : FieldValues{};
        bool none = true;
        out_.record_begin();
        for (std::size_t i : shape.sorted)
            if (out_.wants(shape, i, depth)) field(shape, i, fv.get(i), depth, none);
        out_.record_end(depth, none);
    }

    // Field i of a record at `depth` (its value at m, none when absent), unless the record leaves
    // it out; `none`: no field of the record printed yet.
    [[gnu::always_inline]] void field(const Shape& shape, std::size_t i, const Span* m, std::size_t depth,
                                      bool& none) {
        struct Print {
            BodyPrinter& p;
            const Shape& shape;
            std::size_t i, depth;
            bool& none;
            [[gnu::always_inline]] void key() { p.out_.field(shape, i, depth, none); }
            [[gnu::always_inline]] void left_out() {}
            [[gnu::always_inline]] void string(const Text& s) { key(), p.out_.string(s); }
            [[gnu::always_inline]] void number(std::string_view lit) { key(), p.out_.number_text(lit); }
            [[gnu::always_inline]] void real(double d) { key(), p.out_.double_value(d); }
            [[gnu::always_inline]] void boolean(bool b) { key(), p.out_.boolean(b); }
            [[gnu::always_inline]] void counter(std::uint64_t n) {
                key();
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, n);
                p.out_.number_text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            }
            [[gnu::always_inline]] void object(const Span& v) { key(), p.value(v, depth + 1); }
            [[gnu::always_inline]] void null() { key(), p.out_.null(); }
            [[gnu::always_inline]] void list(const Span& v) {
                key();
                if (p.w_.empty_container(v)) return p.out_.empty('[');
                p.list(v, *shape.fields[i].element, depth + 1);
            }
        } print{*this, shape, i, depth, none};
        shown(shape.fields[i], m, print);
    }

    // A non-empty array of records at `depth` open levels.
    void list(At v, const Shape& shape, std::size_t depth) {
        out_.open('[');
        bool first = true;
        w_.elements(v, [&](At e) {
            out_.element(depth + 1, !first);
            first = false;
            record(e, shape, depth + 1);
        });
        out_.close(depth, false);
    }

    // Any value, as pretty_to prints its document, at `depth` open levels; an explicit stack keeps
    // deep values off the call stack.
    void value(const Span& root, std::size_t depth) {
        using Frame = ValueFrame;
        std::vector<Frame>& stack = frames_;
        const std::size_t base = stack.size();
        Span v = root;
        for (;;) {
            const char c = w_.first(v);
            if ((c == '{' || c == '[') && w_.empty_container(v)) {
                out_.empty(c);
            } else if (c == '{') {
                Frame f{true, members_.size(), 0, w_.mark(), {}, 0, 0};
                w_.members(v, members_);
                sort_members(members_, f.first);
                stack.push_back(f);
                out_.open('{');
            } else if (c == '[') {
                stack.push_back(Frame{false, 0, 0, {}, At{w_.skip_ws(v.pos + 1), v.index + 1}, v.end - 1, 0});
                out_.open('[');
            } else if (c == '"') {
                out_.string(w_.string_now(v));
            } else if (c == 't' || c == 'f') {
                out_.boolean(c == 't');
            } else if (c == 'n') {
                out_.null();
            } else {
                out_.free_number(w_.number(v));
            }

            bool found = false;
            while (stack.size() > base) {
                Frame& f = stack.back();
                const std::size_t level = depth + (stack.size() - base);
                if (f.object) {
                    if (f.first + f.next < members_.size()) {
                        const Member& m = members_[f.first + f.next];
                        out_.member(m, level, f.next++ > 0);
                        v = m.value;
                        found = true;
                        break;
                    }
                    members_.resize(f.first);
                    w_.release(f.mark);
                } else if (f.cursor.pos < f.end) {
                    out_.element(level, f.count++ > 0);
                    v.pos = f.cursor.pos;
                    v.index = f.cursor.index;
                    std::uint32_t next = f.cursor.index;
                    v.end = w_.end_of(v.pos, next, v.plain);
                    std::size_t i = w_.skip_ws(v.end);
                    if (i < f.end) i = w_.skip_ws(i + 1); // past the comma
                    f.cursor = At{i, next};
                    found = true;
                    break;
                }
                const bool object = f.object;
                stack.pop_back();
                out_.close(level - 1, object);
            }
            if (!found) return;
        }
    }

    Sink out_;
    std::vector<ValueFrame> frames_; // the open containers of value(), innermost last
};

} // namespace qv::json::detail
