// The output formats of a document walked as events (json::walk): a document without a shape (a
// JSON argument, a provisioning result, the version), and json of chosen members. The entries are
// gathered into cells, each as the printer shows it, and handed to the row writers; json keeps the
// document around the entries and prints each entry's chosen members.
#include "cli/format_rows.h"

#include <algorithm>
#include <deque>

namespace qv::cli {

namespace {

// ---- compact JSON from events, members in the order they come ----
class Compact {
  public:
    void reset(std::string* out) {
        out_ = out;
        open_.clear();
        after_key_ = false;
    }
    std::size_t depth() const { return open_.size(); }
    void begin(bool object) {
        before_value();
        *out_ += object ? '{' : '[';
        open_.push_back({object, false});
    }
    void end() {
        *out_ += open_.back().object ? '}' : ']';
        open_.pop_back();
    }
    void key(std::string_view k) {
        if (open_.back().items) *out_ += ',';
        open_.back().items = true;
        json::write_string(*out_, k);
        *out_ += ':';
        after_key_ = true;
    }
    void string(std::string_view s) {
        before_value();
        json::write_string(*out_, s);
    }
    // A string with nothing to escape.
    void plain_string(std::string_view s) {
        before_value();
        *out_ += '"';
        *out_ += s;
        *out_ += '"';
    }
    void text(std::string_view t) {
        before_value();
        *out_ += t;
    }

  private:
    struct Open {
        bool object;
        bool items;
    };
    void before_value() {
        if (after_key_) {
            after_key_ = false;
        } else if (!open_.empty()) {
            if (open_.back().items) *out_ += ',';
            open_.back().items = true;
        }
    }
    std::string* out_ = nullptr;
    std::vector<Open> open_;
    bool after_key_ = false;
};

// A cell: the value an entry holds for a column, as the printer shows it.
struct Cell {
    using Kind = json::Cell::Kind;
    Kind kind = Kind::Absent;
    std::string text;     // String: the text; Number: as printed; Bool: true or false; Json: compact JSON
    std::size_t rank = 0; // of several members that the column may show, which one this is
};

class Writer final : public FormatWriter {
  public:
    Writer(const OutputFormat& f, const DocumentInfo& doc, FormatOutput& out)
        : format_(f.format), doc_(doc), out_(out) {
        entry_depth_ = doc.layout == Layout::List ? 1 : doc.layout == Layout::Page ? 2 : 0;
        whole_ = f.fields.empty() && format_ == OutputKind::ndjson;
        for (Column& c : chosenColumns(f, doc))
            addColumn(std::move(c));
        auto_columns_ = columns_.empty() && !whole_;
        if (format_ != OutputKind::json) {
            rows_ = makeRowWriter(format_, columns_, out_);
        } else {
            out_.out += '\n';
            pretty_ =
                std::make_unique<json::Printer>(std::move(out_.printer), json::Style{.colour = out_.colour});
        }
    }

    void begin_object() override { open(true); }
    void begin_array() override { open(false); }

    void end() override {
        --depth_;
        if (whole_ && in_entry_) {
            whole_json_.end();
            if (depth_ == entry_depth_) entryDone();
            return;
        }
        if (!in_entry_) {
            if (pretty_) pretty_->end();
            return;
        }
        if (skip_ > 0) {
            if (depth_ + 1 == skip_) skip_ = 0;
            return;
        }
        for (Capture& c : captures_)
            c.json.end();
        std::erase_if(captures_, [](const Capture& c) { return c.json.depth() == 0; });
        if (array_levels_.back()) --arrays_inside_;
        array_levels_.pop_back();
        if (depth_ == entry_depth_) entryDone();
    }

    void key(std::string_view k) override {
        if (whole_ && in_entry_) return whole_json_.key(k);
        if (!in_entry_) {
            if (depth_ == 1) in_list_ = doc_.layout == Layout::Page && k == doc_.list_key;
            if (pretty_) pretty_->key(k);
            return;
        }
        if (skip_ > 0) return;
        for (Capture& c : captures_)
            c.json.key(k);
        const std::size_t level = depth_ - entry_depth_;
        if (level == 1 && keys_.size() == 1) {
            keys_[0] = k; // the path of a member of the entry: most keys are these
        } else {
            keys_.resize(level);
            keys_.back() = k;
        }
        if (level != 1) return;
        if (auto_columns_ && first_entry_) addColumn(makeColumn(std::string(k), {std::string(k)}, false));
        top_ = nullptr;
        top_ = &topMember(k);
    }

    // A member of an entry is walked only when a column shows it or lies inside it.
    bool wants(std::string_view k) override {
        if (!in_entry_ || whole_ || skip_ > 0 || capturing() || depth_ - entry_depth_ != 1) return true;
        if (auto_columns_) return true; // the columns come from the members of the first entry
        for (const Column& c : columns_) {
            if (!c.keys.empty() && c.keys[0] == k) return true;
            if (std::find(c.alternatives.begin(), c.alternatives.end(), k) != c.alternatives.end())
                return true;
        }
        return false;
    }

    void string(std::string_view s) override {
        if (whole_ && in_entry_) return whole_json_.string(s);
        scalar(Cell::Kind::String, s);
    }
    void plain_string(std::string_view s) override {
        if (whole_ && in_entry_) return whole_json_.plain_string(s);
        scalar(Cell::Kind::Plain, s);
    }
    void number_text(std::string_view t) override {
        if (whole_ && in_entry_) return whole_json_.text(t);
        scalar(Cell::Kind::Number, t);
    }
    void boolean(bool b) override {
        if (whole_ && in_entry_) return whole_json_.text(b ? "true" : "false");
        scalar(Cell::Kind::Bool, b ? "true" : "false");
    }
    void null() override {
        if (whole_ && in_entry_) return whole_json_.text("null");
        scalar(Cell::Kind::Null, "null");
    }

    void finish() override {
        if (format_ == OutputKind::json) {
            pretty_.reset(); // the text is whole once the printer is gone
            out_.out += "\n\n";
            return;
        }
        rows_->finish();
    }

  private:
    struct Capture {
        std::size_t column;
        Compact json;
    };

    void addColumn(Column c) {
        columns_.push_back(std::move(c));
        cells_.resize(columns_.size());
    }

    bool capturing() const { return !captures_.empty(); }

    // Whether a value starting here (depth_ open levels) begins an entry.
    bool startsEntry() const {
        if (in_entry_ || depth_ != entry_depth_) return false;
        return doc_.layout != Layout::Page || in_list_;
    }

    void beginEntry() {
        in_entry_ = true;
        if (whole_) return whole_json_.reset(&out_.out); // straight into the output
        keys_.clear();
        member_ = 0;
        top_ = nullptr;
        for (Cell& c : cells_) {
            c.kind = Cell::Kind::Absent;
            c.text.clear(); // keeping its memory for the next entry
        }
    }

    // What a member of the entry's top level is to the columns. Entries mostly have the same members
    // in the same order: a member is first compared with the one at its place in the entry before.
    struct Top {
        std::string key;
        bool column = false; // a column shows it
        std::size_t index = 0, rank = 0;
        bool inside = false; // a column lies inside it
    };
    const Top& topMember(std::string_view k) {
        const std::size_t place = member_++;
        if (place < tops_.size() && tops_[place].key == k) return tops_[place];
        if (place >= tops_.size()) tops_.resize(place + 1);
        Top& t = tops_[place];
        t.key.assign(k);
        t.column = columnAt(1, t.index, t.rank);
        t.inside = columnInside(1);
        return t;
    }

    // The column that the value at the current path shows, and how well it matches (rank 0: its
    // own member); false when none.
    bool columnAt(std::size_t level, std::size_t& column, std::size_t& rank) const {
        if (level == 1 && top_ != nullptr) {
            column = top_->index;
            rank = top_->rank;
            return top_->column;
        }
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const Column& c = columns_[i];
            if (!c.alternatives.empty()) {
                if (level != 1) continue;
                for (std::size_t r = 0; r < c.alternatives.size(); ++r)
                    if (keys_[0] == c.alternatives[r]) {
                        column = i;
                        rank = r;
                        return true;
                    }
                continue;
            }
            if (c.keys.size() != level || !std::equal(c.keys.begin(), c.keys.end(), keys_.begin())) continue;
            column = i;
            rank = 0;
            return true;
        }
        return false;
    }

    // Whether some column lies inside the object at the current path.
    bool columnInside(std::size_t level) const {
        if (level == 1 && top_ != nullptr) return top_->inside;
        for (const Column& c : columns_)
            if (c.keys.size() > level && std::equal(keys_.begin(), keys_.end(), c.keys.begin())) return true;
        return false;
    }

    // The cell of `column` takes a value of this rank: a better one replaces what it holds.
    Cell* take(std::size_t column, std::size_t rank) {
        Cell& c = cells_[column];
        if (c.kind != Cell::Kind::Absent && c.rank <= rank) return nullptr;
        c.text.clear();
        c.rank = rank;
        return &c;
    }

    // Where a value inside an entry goes: the captures that hold it, a column it is, or nowhere.
    // Returns false when the value, a container, is not looked into.
    bool place(bool container, Cell::Kind kind, std::string_view text) {
        const std::size_t level = depth_ - entry_depth_;
        // The path of keys to the value: objects all the way (no column lies inside an array).
        const bool path = level == keys_.size() && level > 0 && !in_array_inside();
        std::size_t column = 0, rank = 0;
        const bool shown = level == 1 && top_ != nullptr
                               ? (column = top_->index, rank = top_->rank, top_->column)
                               : path && columnAt(level, column, rank);
        if (shown) {
            if (Cell* c = take(column, rank)) {
                if (container) {
                    c->kind = Cell::Kind::Json;
                    captures_.push_back({column, {}});
                    captures_.back().json.reset(&c->text);
                } else {
                    c->kind = kind;
                    c->text.assign(text.data(), text.size());
                }
            }
            return true;
        }
        return !container || capturing() || (path && columnInside(level));
    }

    bool in_array_inside() const { return arrays_inside_ > 0; }

    void open(bool object) {
        if (!in_entry_ && !startsEntry()) {
            ++depth_;
            if (pretty_) object ? pretty_->begin_object() : pretty_->begin_array();
            return;
        }
        if (!in_entry_) beginEntry();
        if (whole_) {
            whole_json_.begin(object);
            ++depth_;
            return;
        }
        if (skip_ > 0) {
            ++depth_;
            return;
        }
        const bool entry = depth_ == entry_depth_;
        if (!entry && !place(true, Cell::Kind::Json, {})) {
            ++depth_;
            skip_ = depth_;
            return;
        }
        for (Capture& c : captures_)
            c.json.begin(object);
        ++depth_;
        if (!object) ++arrays_inside_;
        array_levels_.push_back(!object);
    }

    void scalar(Cell::Kind kind, std::string_view text) {
        if (!in_entry_ && !startsEntry()) {
            if (!pretty_) return;
            switch (kind) {
            case Cell::Kind::String:
                return pretty_->string(text);
            case Cell::Kind::Number:
                return pretty_->number_text(text);
            case Cell::Kind::Bool:
                return pretty_->boolean(text == "true");
            default:
                return pretty_->null();
            }
        }
        if (!in_entry_) {
            // An entry that is a scalar: itself, in the one column "value" when none is chosen.
            beginEntry();
            if (whole_) {
                kind == Cell::Kind::String  ? whole_json_.string(text)
                : kind == Cell::Kind::Plain ? whole_json_.plain_string(text)
                                            : whole_json_.text(text);
                return entryDone();
            }
            scalar_entry_ = true;
            scalar_cell_.kind = kind;
            scalar_cell_.text = text;
            if (auto_columns_ && columns_.empty()) addColumn(makeColumn("value", {}, false));
            if (columns_.size() == 1 && columns_[0].keys.empty()) cells_[0] = scalar_cell_;
        } else if (skip_ > 0) {
            return;
        } else {
            place(false, kind, text);
        }
        for (Capture& c : captures_) {
            if (kind == Cell::Kind::String)
                c.json.string(text);
            else if (kind == Cell::Kind::Plain)
                c.json.plain_string(text);
            else
                c.json.text(text);
        }
        if (depth_ == entry_depth_) entryDone();
    }

    // ---- rows ----

    void entryDone() {
        // Closing the entry's own containers: the levels opened inside it are gone.
        array_levels_.clear();
        arrays_inside_ = 0;
        captures_.clear();
        in_entry_ = false;
        const bool scalar = scalar_entry_;
        scalar_entry_ = false;
        first_entry_ = false;
        if (format_ == OutputKind::json) return jsonEntry(scalar); // the printer spills
        if (whole_) {                                              // written as it came
            out_.out += '\n';
            if (out_.entry_done) out_.entry_done();
            return;
        }
        if (!scalar) return rows_->row(cellViews());
        rows_->scalar(json::Cell{scalar_cell_.kind, scalar_cell_.text}, cellViews());
    }

    void jsonEntry(bool scalar) {
        if (scalar) return printCell(*pretty_, json::Cell{scalar_cell_.kind, scalar_cell_.text});
        printChosen(*pretty_, columns_, cellViews());
    }

    std::span<const json::Cell> cellViews() {
        views_.resize(cells_.size());
        for (std::size_t i = 0; i < cells_.size(); ++i)
            views_[i] = json::Cell{cells_[i].kind, cells_[i].text};
        return views_;
    }

    OutputKind format_;
    DocumentInfo doc_;
    FormatOutput& out_;
    std::unique_ptr<RowWriter> rows_; // all but json
    std::vector<json::Cell> views_;   // the entry's cells, for rows_
    std::vector<Column> columns_;
    std::deque<Cell> cells_;    // (captures write into them while columns are added)
    Cell scalar_cell_;          // an entry that is a scalar
    bool whole_ = false;        // ndjson of whole entries
    bool auto_columns_ = false; // the columns are the first entry's members
    std::unique_ptr<json::Printer> pretty_;

    std::size_t depth_ = 0;       // open objects and arrays
    std::size_t entry_depth_ = 0; // where entries start
    bool in_list_ = false;        // a page: inside its list
    bool in_entry_ = false;
    bool first_entry_ = true;
    bool scalar_entry_ = false;
    std::size_t skip_ = 0; // inside a container that no column looks into: the depth it opened at
    std::vector<std::string_view> keys_; // the path of keys to the current value inside the entry
    std::vector<bool> array_levels_;
    std::size_t arrays_inside_ = 0;
    std::vector<Capture> captures_;
    Compact whole_json_;       // ndjson of whole entries: the entry being written
    std::vector<Top> tops_;    // the members of the entry's top level, in the entry before
    std::size_t member_ = 0;   // how many of them the entry has had
    const Top* top_ = nullptr; // the top-level member that the current path starts with
};

} // namespace

void printCell(json::Printer& w, const json::Cell& c) {
    switch (c.kind) {
    case json::Cell::Kind::String:
    case json::Cell::Kind::Plain:
        return w.string(c.text);
    case json::Cell::Kind::Number:
        return w.number_text(c.text);
    case json::Cell::Kind::Bool:
        return w.boolean(c.text == "true");
    case json::Cell::Kind::Json:
        if (auto v = json::parse(c.text); v && !w.value(*v)) return;
        return w.null();
    default:
        return w.null();
    }
}

void printChosen(json::Printer& w, const std::vector<Column>& columns, std::span<const json::Cell> cells) {
    w.begin_object();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        w.key(columns[i].name);
        printCell(w, cells[i]);
    }
    w.end();
}

std::unique_ptr<FormatWriter> makeEventWriter(const OutputFormat& f, const DocumentInfo& doc,
                                              FormatOutput& out) {
    return std::make_unique<Writer>(f, doc, out);
}

} // namespace qv::cli
