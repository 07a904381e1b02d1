// yaml: a document in YAML's block style, for people and for tools that read YAML. Mappings are
// "key: value" lines, sequences "- item" lines, nested ones indented by two; an empty mapping or
// sequence is {} or []. Numbers are written as the document holds them (integers with every digit);
// a string is plain only where every YAML reader takes it back as that string, and double-quoted,
// with JSON's escapes (which YAML's double quotes share), everywhere else.
#include "cli/format_rows.h"

#include <memory>
#include <string>
#include <vector>

namespace qv::cli {

namespace {

// Words that a YAML reader takes for null or a boolean (those of YAML 1.1 too, which many
// readers still follow: yes, no, on, off, y and n).
constexpr std::string_view kReserved[] = {
    "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES",
    "no",   "No",   "NO",   "on",   "On",   "ON",   "off",   "Off",   "OFF",   "y",   "Y",   "n",
    "N",    "~"};

// Whether the string stands plain: a letter, '_' or '/' first, then letters, digits and "_-./ "
// (no blank at the end), and not a reserved word. Everything else (numbers, dates, indicators,
// ": ", " #", non-ASCII, the empty string) is quoted.
bool plain(std::string_view s) {
    if (s.empty() || s.back() == ' ') return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(s.front()) && s.front() != '_' && s.front() != '/') return false;
    for (char c : s)
        if (!letter(c) && !digit(c) && c != '_' && c != '-' && c != '.' && c != '/' && c != ' ') return false;
    // A float's special words (.inf, .nan) start with a dot, which is not allowed first.
    for (std::string_view r : kReserved)
        if (s == r) return false;
    return true;
}

class YamlWriter final : public YamlEvents {
  public:
    explicit YamlWriter(std::string& out) : out_(out) {}

    void begin_object() override { open(false); }
    void begin_array() override { open(true); }

    void end() override {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (f.count == 0) {
            if (f.after_key) out_ += ' ';
            out_ += f.array ? "[]" : "{}";
        }
    }

    void key(std::string_view k) override {
        Frame& f = frames_.back();
        entry(f);
        scalar(k);
        out_ += ':';
        after_key_ = true;
    }

    void string(std::string_view s) override {
        before_scalar();
        scalar(s);
    }
    void number_text(std::string_view text) override {
        before_scalar();
        // An exponent without a fraction (1e+21) is a float to YAML 1.2 but a string to readers
        // of 1.1: with ".0" both read the same number.
        const std::size_t e = text.find_first_of("eE");
        if (e != std::string_view::npos && text.find('.') == std::string_view::npos) {
            out_.append(text.substr(0, e));
            out_ += ".0";
            out_.append(text.substr(e));
            return;
        }
        out_ += text;
    }
    void boolean(bool b) override {
        before_scalar();
        out_ += b ? "true" : "false";
    }
    void null() override {
        before_scalar();
        out_ += "null";
    }

    void finish() override {
        if (started_) out_ += '\n';
        started_ = false;
    }

  private:
    // An open mapping or sequence: the column of its entries, how many it has, and whether its
    // first entry goes on the line already begun ("- " of the sequence that holds it) or on a new
    // one (after "key:").
    struct Frame {
        bool array = false;
        std::size_t indent = 0;
        std::size_t count = 0;
        bool inline_first = false;
        bool after_key = false;
    };

    // Where an entry of `f` starts: on the line begun for it, or on a new line at its column.
    void entry(Frame& f) {
        if (!(f.count == 0 && f.inline_first)) {
            // Every line but the first ends where the next entry starts: the text written may have
            // been handed on in between.
            if (started_) out_ += '\n';
            out_.append(f.indent, ' ');
        }
        started_ = true;
        ++f.count;
    }

    // Before a value: "- " in a sequence, " " after a key.
    void before_value() {
        if (after_key_) {
            out_ += ' ';
            return;
        }
        if (!frames_.empty() && frames_.back().array) {
            entry(frames_.back());
            out_ += "- ";
        }
    }

    void before_scalar() {
        before_value();
        after_key_ = false;
        started_ = true;
    }

    void open(bool array) {
        Frame f{.array = array};
        if (frames_.empty()) {
            f.indent = 0;
        } else if (after_key_) {
            // Its entries on the lines after "key:", indented; "{}" or "[]" after the key when empty.
            f.indent = frames_.back().indent + 2;
            f.after_key = true;
        } else {
            // An element of a sequence: its first entry on the element's line, after "- ".
            entry(frames_.back());
            out_ += "- ";
            f.indent = frames_.back().indent + 2;
            f.inline_first = true;
        }
        after_key_ = false;
        frames_.push_back(f);
    }

    void scalar(std::string_view s) {
        if (plain(s)) {
            out_ += s;
            return;
        }
        json::write_string(out_, s);
    }

    std::string& out_;
    std::vector<Frame> frames_;
    bool after_key_ = false;
    bool started_ = false; // a line is open
};

} // namespace

std::unique_ptr<YamlEvents> makeYamlEvents(std::string& out) {
    return std::make_unique<YamlWriter>(out);
}

void printYaml(const json::Body& body, const json::BodyView& view, std::string& out) {
    YamlWriter w(out);
    json::walk(body, view, w);
    w.finish();
}

} // namespace qv::cli
