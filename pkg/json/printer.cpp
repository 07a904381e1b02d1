// The printer: writes pretty or compact JSON from checked bodies and from documents in memory,
// which it prints from their compact text, so that both come out by the same code.
#include "pkg/json/body_printer.h"

namespace qv::json {

namespace detail {

namespace {

// The same walk as events, for writers that lay a document out another way.
class EventSink {
  public:
    explicit EventSink(Events& e) : e_(e) {}

    void record_begin() { e_.begin_object(); }
    // Asked once for each record and depth, as the writer's answers stand for the whole walk.
    bool wants(const Shape& shape, std::size_t i, std::size_t depth) {
        // Consecutive records of one shape at one depth hit the last entry without a search. When
        // records of an outer shape at depth 1 alternate with inner ones at depth 2, each change
        // costs one search.
        if (wanted_.empty() || wanted_.back().shape != &shape || wanted_.back().depth != depth) {
            auto it = std::find_if(wanted_.begin(), wanted_.end(),
                                   [&](const Wanted& w) { return w.shape == &shape && w.depth == depth; });
            if (it == wanted_.end()) {
                Wanted w{&shape, depth, 0};
                // The answers go into a 32-bit mask, which relies on a shape having at most 32
                // fields; fields 0 and 2 wanted gives 0b101.
                for (std::size_t j = 0; j < shape.fields.size(); ++j)
                    if (e_.wants(shape.fields[j].key)) w.fields |= std::uint32_t{1} << j;
                wanted_.push_back(w);
            } else {
                // The order of the entries carries no meaning apart from the last, so a swap is
                // enough to make the next call for this shape and depth hit at once.
                std::iter_swap(it, wanted_.end() - 1);
            }
        }
        return (wanted_.back().fields >> i) & 1;
    }
    void field(const Shape& shape, std::size_t i, std::size_t, bool& first) {
        first = false;
        e_.key(shape.fields[i].key);
    }
    void record_end(std::size_t, bool) { e_.end(); }
    void empty(char c) {
        open(c);
        e_.end();
    }
    void open(char c) {
        if (c == '{')
            e_.begin_object();
        else
            e_.begin_array();
    }
    void close(std::size_t, bool) { e_.end(); }
    void member(const Member& m, std::size_t, bool) { e_.key(m.key); }
    void element(std::size_t, bool) {}
    void line_end() {}
    void string(Text s) {
        if (s.plain)
            e_.plain_string(s.s);
        else
            e_.string(s.s);
    }
    void number_text(std::string_view text) { e_.number_text(text); }
    // The digits are built in tmp_, so the view handed to the events holds only until the next
    // number is written.
    void double_value(double d) {
        tmp_.clear();
        write_double(tmp_, d);
        e_.number_text(tmp_);
    }
    void free_number(std::string_view lit) {
        // Such a literal goes on without a copy; any other is rewritten by write_number first.
        if (prints_as_written(lit)) return e_.number_text(lit);
        tmp_.clear();
        write_number(tmp_, lit);
        e_.number_text(tmp_);
    }
    void boolean(bool b) { e_.boolean(b); }
    void null() { e_.null(); }

  private:
    struct Wanted {
        const Shape* shape;
        std::size_t depth;
        std::uint32_t fields; // bit i: field i is wanted
    };
    Events& e_;
    std::string tmp_;
    std::vector<Wanted> wanted_; // the last one asked for last
};

} // namespace

} // namespace detail

using detail::kReset;

Printer::Printer(Output out, Style style) : out_(std::move(out)), style_(style) {}

Printer::~Printer() = default;

// Runs after a scalar or a closing bracket, not after a key or an opening one, so the text can
// pass spill_at before it is handed on. Without a spill function the text simply grows.
void Printer::spill_if_full() {
    if (out_.spill && out_.text.size() >= out_.spill_at) out_.spill(out_.text);
}

void Printer::newline(std::size_t depth, bool comma) {
    if (style_.spacing == Spacing::Compact) {
        if (comma) out_.text += ',';
        return;
    }
    out_.text += detail::line_start(pad_, depth, comma);
}

// At the root nothing precedes a value. In an array the count decides the comma: for [1,2] the
// first element sees 0 and writes none, the second sees 1 and writes one.
void Printer::next_value() {
    if (levels_.empty() || levels_.back().object) return; // key() wrote what precedes it
    Level& l = levels_.back();
    newline(levels_.size(), l.count++ > 0);
}

void Printer::value(const Body& body, const BodyView& view) {
    next_value();
    detail::BodyPrinter<detail::TextSink> p(body, out_, style_, pad_);
    // The number of open containers is the starting depth, so a body printed inside them is
    // indented below them.
    p.print_view(view, levels_.size());
}

Error Printer::value(const json::value& v) {
    // The conversion comes before anything is written, so on an error neither the text nor the
    // count of the open container has changed.
    auto body = body_of(v);
    if (!body) return body.error();
    value(*body);
    return {};
}

// Needs an open container, since levels_.back() is read unchecked. The depth passed is that of the
// container itself, one less than the number of open levels.
void Printer::elements(const Body& body, const BodyView& view) {
    Level& l = levels_.back();
    detail::BodyPrinter<detail::TextSink> p(body, out_, style_, pad_);
    p.elements(view, levels_.size() - 1, l.count);
}

void Printer::scalar(std::string_view colour, std::string_view text) {
    next_value();
    if (style_.colour) out_.text += colour;
    out_.text += text;
    if (style_.colour) out_.text += kReset;
    spill_if_full();
}

void Printer::string(std::string_view s) {
    std::string text;
    write_string(text, s);
    scalar(detail::kString, text);
}

void Printer::number(std::uint64_t n) {
    // The longest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
    // It writes no terminating zero, hence the length taken from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    scalar(detail::kNumber, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Printer::number(std::int64_t n) {
    // The smallest value, -9223372036854775808, takes 20 characters with its sign and fits as
    // well.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    scalar(detail::kNumber, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Printer::number(double d) {
    std::string text;
    write_double(text, d);
    scalar(detail::kNumber, text);
}

void Printer::number_text(std::string_view text) {
    scalar(detail::kNumber, text);
}

void Printer::boolean(bool b) {
    scalar(detail::kBool, b ? "true" : "false");
}

void Printer::null() {
    scalar(detail::kNull, "null");
}

void Printer::begin_object() {
    // Must come before the push: the comma and the count belong to the container around this one,
    // not to the new level.
    next_value();
    out_.text += '{';
    levels_.push_back({true, 0});
}

void Printer::begin_array() {
    next_value();
    out_.text += '[';
    levels_.push_back({false, 0});
}

// Valid only while an object is open. The member is counted here, and next_value then skips
// objects, so in {"a":1,"b":2} the comma is written with the key b and not again before its value.
void Printer::key(std::string_view k) {
    Level& l = levels_.back();
    newline(levels_.size(), l.count++ > 0);
    detail::write_key(out_.text, k, style_.colour, style_.spacing == Spacing::Compact);
}

void Printer::end() {
    // A copy, because pop_back destroys the level while its count and kind are still needed. After
    // the pop, levels_.size() is the depth of the container's own line, where the closing bracket
    // goes.
    const Level l = levels_.back();
    levels_.pop_back();
    // An empty container stays on one line: {} or [].
    if (l.count > 0) newline(levels_.size(), false);
    out_.text += l.object ? '}' : ']';
    spill_if_full();
}

void print_lines(const Body& body, const BodyView& view, bool list, Output out) {
    const Style style{.colour = false, .spacing = Spacing::Compact};
    const std::string pad;
    detail::BodyPrinter<detail::TextSink> p(body, out, style, pad);
    p.lines(view, list);
}

void walk(const Body& body, const BodyView& view, Events& events) {
    detail::BodyPrinter<detail::EventSink> p(body, events);
    p.print_view(view, 0);
}

void print(const Body& body, const BodyView& view, Output out, Style style) {
    Printer(std::move(out), style).value(body, view);
}

Error print(const value& v, Output out, Style style) {
    return Printer(std::move(out), style).value(v);
}

// The error is dropped; when v cannot be turned into a body, nothing is appended.
void pretty_to(std::string& out, const value& v, bool colour) {
    (void)print(v, {out}, {.colour = colour});
}

} // namespace qv::json
