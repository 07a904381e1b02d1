// yaml: a document in YAML's block style, for people and for tools that read YAML. Mappings are
// "key: value" lines, sequences "- item" lines, nested ones indented by two; an empty mapping or
// sequence is {} or []. Numbers are written as the document holds them (integers with every digit);
// a string is plain only where every YAML reader takes it back as that string, and double-quoted,
// with JSON's escapes (which YAML's double quotes share), everywhere else.
#include "cli/format_rows.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::cli {

namespace {

// Words that a YAML reader takes for null or a boolean (those of YAML 1.1 too, which many
// readers still follow: yes, no, on, off, y and n).
constexpr std::string_view kReserved[] = {
    "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no",
    "No",   "NO",   "on",   "On",   "ON",   "off",  "Off",   "OFF",   "y",     "Y",   "n",   "N",   "~"};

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

class YamlWriter final : public json::Events {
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

    // Ends the last line.
    void finish() {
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

void printYaml(const json::Body& body, const json::BodyView& view, std::string& out) {
    YamlWriter w(out);
    json::walk(body, view, w);
    w.finish();
}

// yaml's printer: a document as json prints it (with chosen members, json's document of them), a
// stream's records each an element of one sequence, a listing's document written from the spool
// once its counters are known, a block at a time.
class YamlPrinter final : public Printer {
  public:
    YamlPrinter(const OutputFormat& f, const FormatOutput& out) : format_(f), out_(out) {
        chosen_format_ = f;
        chosen_format_.format = OutputKind::json;
        chosen_format_.make = makeJsonPrinter;
    }

    void document(const DocumentInfo& doc, const json::Body& body, const json::BodyView& view) override {
        if (format_.fields.empty()) return printYaml(body, view, out_.out);
        // The chosen members as json shows them, then laid out as YAML.
        std::string text;
        makeJsonPrinter(chosen_format_, FormatOutput{text, {}, false, 0})->document(doc, body, view);
        if (auto b = json::body_of(text)) printYaml(*b, {}, out_.out);
    }

    ListingPass listing() const override { return ListingPass::AfterAll; }

    void begin(const RecordRun& run) override {
        record_ = &run.record;
        if (!format_.fields.empty()) {
            // Each record's chosen members as json's compact line, then laid out as YAML.
            chosen_ = makeJsonPrinter(chosen_format_, FormatOutput{line_, {}, false, 0});
            chosen_->begin({run.record});
        }
        if (run.list_key.empty()) return;
        run_.emplace(run);
        events_.emplace(out_.out);
        events_->begin_object();
        members(true);
    }

    void record(const json::Body& record) override {
        line_.clear();
        if (chosen_)
            chosen_->record(record);
        else if (!events_)
            json::print_lines(record, {record_}, false, {line_});
        if (events_) {
            if (chosen_) {
                if (auto b = json::body_of(std::string_view(line_).substr(0, line_.size() - 1)))
                    json::walk(*b, {}, *events_);
            } else {
                json::walk(record, {record_}, *events_);
            }
            if (out_.entry_done) out_.entry_done();
            return;
        }
        // A stream's record, its compact line as an element of a sequence: "- " before its first
        // line, its other lines indented under it.
        std::string yaml;
        if (auto b = json::body_of(std::string_view(line_).substr(0, line_.size() - 1)))
            printYaml(*b, {}, yaml);
        for (std::size_t start = 0; start < yaml.size();) {
            const std::size_t nl = yaml.find('\n', start);
            out_.out += start == 0 ? "- " : "  ";
            out_.out.append(yaml, start, nl - start + 1);
            start = nl + 1;
        }
    }

    void end() override {
        if (!events_) return;
        if (list_shown_) events_->end();
        members(false);
        events_->end();
        events_->finish();
        if (out_.entry_done) out_.entry_done();
    }

  private:
    // The counters before the list and the list's opening, or the counters after it.
    void members(bool before) {
        const bool opens = listingCounters(*run_, before, [&](std::string_view key, std::uint64_t n) {
            events_->key(key);
            events_->number_text(std::to_string(n));
        });
        if (!opens) return;
        events_->key(run_->list_key);
        events_->begin_array();
        list_shown_ = true;
    }

    OutputFormat format_;
    OutputFormat chosen_format_; // json of the chosen members
    FormatOutput out_;
    const json::Shape* record_ = nullptr;
    std::string line_;                // a record's compact line
    std::unique_ptr<Printer> chosen_; // with --fields: the lines of the chosen members
    std::optional<RecordRun> run_;    // a listing's
    std::optional<YamlWriter> events_;
    bool list_shown_ = false;
};

} // namespace

std::unique_ptr<Printer> makeYamlPrinter(const OutputFormat& f, const FormatOutput& out) {
    return std::make_unique<YamlPrinter>(f, out);
}

} // namespace qv::cli
