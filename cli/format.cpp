#include "cli/format.h"

#include "pkg/json/detail.h"
#include "pkg/json/record.h"

#include <algorithm>
#include <array>
#include <deque>

namespace qv::cli {

namespace {

constexpr std::string_view kFormatNames[] = {"json", "ndjson", "tsv", "csv", "table"};

// The default columns: what a person looks for first in each record.
constexpr std::string_view kThingColumns[] = {"id", "name", "key"};
constexpr std::string_view kChannelColumns[] = {"id", "name"};
constexpr std::string_view kMessageColumns[] = {"time", "name", "value", "unit", "publisher", "subtopic"};
constexpr std::string_view kUserColumns[] = {"id", "email"};
constexpr std::string_view kBootstrapColumns[] = {"external_id", "quorvane_id", "name", "state"};
constexpr DefaultColumns kDefaults[] = {
    {"things", "thing", kThingColumns},
    {"channels", "channel", kChannelColumns},
    {"messages", "senml message", kMessageColumns},
    {"users", "user", kUserColumns},
    {"bootstrap configs", "bootstrap config", kBootstrapColumns},
};
constexpr std::string_view kMessageValue[] = {"value", "string_value", "bool_value", "data_value"};

// The lists of pages, and the records they hold.
constexpr std::pair<std::string_view, std::string_view> kPageLists[] = {
    {"things", "thing"}, {"channels", "channel"}, {"messages", "senml message"}};
constexpr std::string_view kPageCounters[] = {"limit", "offset", "total"};

// Members by which a record of a document is known, tried in this order.
constexpr std::string_view kUserKeys[] = {"email"};
constexpr std::string_view kBootstrapKeys[] = {
    "external_id",       "external_key", "quorvane_id", "quorvane_key",
    "quorvane_channels", "thing_id",     "client_cert", "client_key",
    "ca_cert",           "content",      "state"};
constexpr std::string_view kThingKeys[] = {"key"};
constexpr std::string_view kMessageKeys[] = {"value", "string_value", "bool_value", "data_value",
                                             "sum",   "publisher",    "protocol",   "subtopic",
                                             "time",  "update_time",  "unit"};
constexpr std::pair<std::span<const std::string_view>, std::string_view> kRecordKeys[] = {
    {kUserKeys, "user"},
    {kBootstrapKeys, "bootstrap config"},
    {kThingKeys, "thing"},
    {kMessageKeys, "senml message"},
};

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

Error fieldsError(std::string_view what, std::string_view list) {
    return errors::New("--fields: " + std::string(what) + " in \"" + std::string(list) + "\"");
}

// The record of a document's object, known by its members; empty when none tells.
std::string_view recordOf(const json::object& o) {
    for (const auto& [keys, record] : kRecordKeys)
        for (std::string_view k : keys)
            if (o.contains(k)) return record;
    if (o.contains("id") || o.contains("name")) return "channel";
    return {};
}

std::string_view recordOf(const json::value& v) {
    return v.is_object() ? recordOf(v.get_object()) : std::string_view();
}

const DefaultColumns* defaultsFor(std::string_view record) {
    for (const DefaultColumns& d : kDefaults)
        if (d.record == record) return &d;
    return nullptr;
}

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

// ---- the writer of every format ----

// A cell: the value an entry holds for a column, as the printer shows it.
struct Cell {
    enum class Kind : unsigned char {
        Absent,
        String,
        Plain,
        Number,
        Bool,
        Null,
        Json
    }; // Plain: see plain_string
    Kind kind = Kind::Absent;
    std::string text;     // String: the text; Number: as printed; Bool: true or false; Json: compact JSON
    std::size_t rank = 0; // of several members that the column may show, which one this is
};

// A column: the path of members it shows, or for one member, the members it may show instead.
struct Column {
    std::string name;
    std::vector<std::string> keys;
    std::span<const std::string_view> alternatives; // the first one the entry holds counts
};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHeader = "\x1b[34;1m";

class Writer final : public FormatWriter {
  public:
    Writer(const OutputFormat& f, const DocumentInfo& doc, FormatOutput out)
        : format_(f.format), doc_(doc), out_(std::move(out)) {
        entry_depth_ = doc.layout == Layout::List ? 1 : doc.layout == Layout::Page ? 2 : 0;
        whole_ = f.fields.empty() && format_ == OutputKind::ndjson;
        const bool message = doc.record == "senml message";
        if (!f.fields.empty()) {
            for (const FieldPath& p : f.fields)
                addColumn(p.name, p.keys, message);
        } else if (const DefaultColumns* d = defaultsFor(doc.record); d != nullptr) {
            for (std::string_view c : d->columns)
                addColumn(std::string(c), {std::string(c)}, message);
        } else if (!whole_) {
            auto_columns_ = true;
        }
        if (format_ == OutputKind::json) {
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
        if (auto_columns_ && first_entry_) addColumn(std::string(k), {std::string(k)}, false);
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
        if ((format_ == OutputKind::tsv || format_ == OutputKind::csv) && !header_done_) header();
        if (format_ == OutputKind::table) table();
    }

  private:
    struct Capture {
        std::size_t column;
        Compact json;
    };

    void addColumn(std::string name, std::vector<std::string> keys, bool message) {
        Column c{std::move(name), std::move(keys), {}};
        if (message && c.keys.size() == 1 && c.keys[0] == "value") c.alternatives = kMessageValue;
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
            if (auto_columns_ && columns_.empty()) addColumn("value", {}, false);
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
        switch (format_) {
        case OutputKind::json:
            jsonEntry(scalar);
            break;
        case OutputKind::ndjson:
            ndjsonEntry(scalar);
            break;
        case OutputKind::tsv:
        case OutputKind::csv:
            if (!header_done_) header();
            row();
            break;
        case OutputKind::table:
            keepRow();
            break;
        }
        if (out_.entry_done && format_ != OutputKind::json) out_.entry_done(); // json: the printer spills
    }

    void jsonEntry(bool scalar) {
        json::Printer& w = *pretty_;
        if (scalar) return cellValue(w, scalar_cell_);
        w.begin_object();
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            w.key(columns_[i].name);
            cellValue(w, cells_[i]);
        }
        w.end();
    }

    static void cellValue(json::Printer& w, const Cell& c) {
        switch (c.kind) {
        case Cell::Kind::String:
        case Cell::Kind::Plain:
            return w.string(c.text);
        case Cell::Kind::Number:
            return w.number_text(c.text);
        case Cell::Kind::Bool:
            return w.boolean(c.text == "true");
        case Cell::Kind::Json:
            if (auto v = json::parse(c.text); v && !w.value(*v)) return;
            return w.null();
        default:
            return w.null();
        }
    }

    void ndjsonEntry(bool scalar) {
        std::string& out = out_.out;
        if (whole_) {
            // Written as it came.
        } else if (scalar) {
            Compact c;
            c.reset(&out);
            compactValue(c, scalar_cell_);
        } else {
            Compact c;
            c.reset(&out);
            c.begin(true);
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                c.key(columns_[i].name);
                compactValue(c, cells_[i]);
            }
            c.end();
        }
        out += '\n';
    }

    static void compactValue(Compact& c, const Cell& cell) {
        switch (cell.kind) {
        case Cell::Kind::String:
            return c.string(cell.text);
        case Cell::Kind::Plain:
            return c.plain_string(cell.text);
        case Cell::Kind::Absent:
            return c.text("null");
        default:
            return c.text(cell.text);
        }
    }

    // A cell's text in the format: strings escaped, absent values and null empty.
    void cellText(std::string& out, const Cell& c) const {
        if (c.kind == Cell::Kind::Absent || c.kind == Cell::Kind::Null) return;
        if (c.kind == Cell::Kind::Plain || c.kind == Cell::Kind::Number || c.kind == Cell::Kind::Bool) {
            out += c.text; // nothing to escape in any format
            return;
        }
        appendCell(out, c.text, format_);
    }

    void header() {
        header_done_ = true;
        if (columns_.empty()) return;
        std::string& out = out_.out;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (format_ == OutputKind::tsv) {
                if (i > 0) out += '\t';
                appendCell(out, columns_[i].name, format_);
            } else {
                if (i > 0) out += ',';
                tmp_.clear();
                appendCell(tmp_, columns_[i].name, format_);
                appendCsvCell(out, tmp_, columns_.size() == 1);
            }
        }
        out += format_ == OutputKind::csv ? "\r\n" : "\n";
    }

    void row() {
        if (columns_.empty()) return;
        std::string& out = out_.out;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (format_ == OutputKind::tsv) {
                if (i > 0) out += '\t';
                cellText(out, cells_[i]);
            } else {
                if (i > 0) out += ',';
                tmp_.clear();
                cellText(tmp_, cells_[i]);
                appendCsvCell(out, tmp_, columns_.size() == 1);
            }
        }
        out += format_ == OutputKind::csv ? "\r\n" : "\n";
    }

    // ---- the table, printed once every row is known ----

    void keepRow() {
        std::vector<std::string> r(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i)
            cellText(r[i], cells_[i]);
        rows_.push_back(std::move(r));
    }

    void table() {
        const std::size_t n = columns_.size();
        if (n == 0) return;
        std::vector<std::string> head(n);
        std::vector<std::size_t> widths(n);
        for (std::size_t i = 0; i < n; ++i) {
            appendCell(head[i], columns_[i].name, OutputKind::table);
            for (char& ch : head[i])
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            widths[i] = displayWidth(head[i]);
        }
        for (const auto& r : rows_)
            for (std::size_t i = 0; i < n; ++i)
                widths[i] = std::max(widths[i], displayWidth(r[i]));
        // On a terminal, the widest columns give way until the table fits: every column is at most
        // `cap` wide, for the largest cap with which the lines fit (at least one column each).
        std::size_t cap = std::size_t(-1);
        if (out_.width > 0) {
            const std::size_t gaps = kGap * (n - 1);
            const auto total = [&](std::size_t c) {
                std::size_t t = gaps;
                for (std::size_t w : widths)
                    t += std::min(w, c);
                return t;
            };
            const std::size_t widest = *std::max_element(widths.begin(), widths.end());
            if (total(widest) > out_.width) {
                std::size_t lo = 1, hi = widest;
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo + 1) / 2;
                    if (total(mid) <= out_.width)
                        lo = mid;
                    else
                        hi = mid - 1;
                }
                cap = lo;
                for (std::size_t& w : widths)
                    w = std::min(w, cap);
            }
        }
        line(head, widths, cap, true);
        for (const auto& r : rows_)
            line(r, widths, cap, false);
    }

    void line(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths, std::size_t cap,
              bool head) {
        std::string& out = out_.out;
        const std::size_t start = out.size();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            std::string cut;
            std::string_view text = cells[i];
            std::size_t w = displayWidth(text);
            if (w > cap) {
                cut = cutToWidth(text, cap);
                text = cut;
                w = cap;
            }
            if (head && out_.colour) out += kHeader;
            out += text;
            if (head && out_.colour) out += kReset;
            if (i + 1 < cells.size()) out.append(widths[i] - w + kGap, ' ');
        }
        // No blanks at the end of a line whose last cells are empty.
        while (out.size() > start && out.back() == ' ')
            out.pop_back();
        out += '\n';
        if (out_.entry_done) out_.entry_done();
    }

    static constexpr std::size_t kGap = 2;

    OutputKind format_;
    DocumentInfo doc_;
    FormatOutput out_;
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
    bool header_done_ = false;
    std::size_t skip_ = 0; // inside a container that no column looks into: the depth it opened at
    std::vector<std::string_view> keys_; // the path of keys to the current value inside the entry
    std::vector<bool> array_levels_;
    std::size_t arrays_inside_ = 0;
    std::vector<Capture> captures_;
    Compact whole_json_;       // ndjson of whole entries: the entry being written
    std::vector<Top> tops_;    // the members of the entry's top level, in the entry before
    std::size_t member_ = 0;   // how many of them the entry has had
    const Top* top_ = nullptr; // the top-level member that the current path starts with
    std::string tmp_;
    std::vector<std::vector<std::string>> rows_; // table
};

// Appends \u00XX for the byte b.
void hexEscape(std::string& out, unsigned b) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

} // namespace

std::span<const std::string_view> formatNames() {
    return kFormatNames;
}

std::span<const DefaultColumns> defaultColumns() {
    return kDefaults;
}

std::span<const std::string_view> messageValueMembers() {
    return kMessageValue;
}

Result<OutputFormat> parseOutputFormat(std::string_view format, std::string_view fields, bool fields_given) {
    OutputFormat f;
    const auto* it = std::find(std::begin(kFormatNames), std::end(kFormatNames), format);
    if (it == std::end(kFormatNames))
        return fail(errors::New("unknown output format \"" + std::string(format) +
                                "\": use json, ndjson, tsv, csv or table"));
    f.format = static_cast<OutputKind>(it - std::begin(kFormatNames));
    if (!fields_given) return f;
    if (fields.size() > kMaxFieldsText)
        return fail(errors::New("--fields: longer than " + std::to_string(kMaxFieldsText) + " bytes"));
    if (trimBlanks(fields).empty()) return fail(errors::New("--fields: no field names"));
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = fields.find(',', start);
        const std::string_view name = trimBlanks(fields.substr(start, comma - start));
        if (name.empty()) return fail(fieldsError("an empty field name", fields));
        FieldPath p{std::string(name), {}};
        std::size_t from = 0;
        for (;;) {
            const std::size_t dot = name.find('.', from);
            const std::string_view part = name.substr(from, dot - from);
            if (part.empty())
                return fail(fieldsError("an empty part of the field \"" + p.name + "\"", fields));
            p.keys.emplace_back(part);
            if (dot == std::string_view::npos) break;
            from = dot + 1;
        }
        if (f.fields.size() == kMaxFields)
            return fail(errors::New("--fields: more than " + std::to_string(kMaxFields) + " fields"));
        f.fields.push_back(std::move(p));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return f;
}

DocumentInfo documentInfo(const json::BodyView& view) {
    const json::Shape& s = *view.shape;
    const json::ShapeField& first = s.fields.front();
    const bool list = first.kind == json::FieldKind::List && first.element != nullptr;
    if (list && view.list_only) return {Layout::List, {}, first.element->what};
    const bool counters =
        s.fields.size() > 1 && std::all_of(s.fields.begin() + 1, s.fields.end(),
                                           [](const auto& f) { return f.kind == json::FieldKind::Counter; });
    if (list && counters) return {Layout::Page, first.key, first.element->what};
    return {Layout::Record, {}, s.what};
}

DocumentInfo documentInfo(const json::value& v) {
    if (v.is_array()) {
        const auto& a = v.get_array();
        return {Layout::List, {}, a.empty() ? std::string_view() : recordOf(a.front())};
    }
    if (!v.is_object()) return {Layout::Scalar, {}, {}};
    const json::object& o = v.get_object();
    // A page: its counters and at most one more member, its list (a page may leave an empty list out).
    const bool counters =
        std::all_of(std::begin(kPageCounters), std::end(kPageCounters), [&](std::string_view k) {
            const json::value* c = o.if_contains(k);
            return c != nullptr && c->is_number();
        });
    if (counters && o.size() <= 4)
        for (const auto& [list, record] : kPageLists) {
            const json::value* l = o.if_contains(list);
            if ((l != nullptr && (l->is_array() || l->is_null())) ||
                (l == nullptr && o.size() == 3 && list == "messages"))
                return {Layout::Page, list, record};
        }
    return {Layout::Record, {}, recordOf(o)};
}

std::unique_ptr<FormatWriter> makeFormatWriter(const OutputFormat& f, const DocumentInfo& doc,
                                               FormatOutput out) {
    return std::make_unique<Writer>(f, doc, std::move(out));
}

void appendCell(std::string& out, std::string_view text, OutputKind f) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            // A run that stands as it is.
            std::size_t j = i + 1;
            while (j < text.size()) {
                const auto d = static_cast<unsigned char>(text[j]);
                if (d < 0x20 || d >= 0x7F || d == '\\') break;
                ++j;
            }
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '\\') {
            out += f == OutputKind::tsv ? "\\\\" : "\\";
            ++i;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r') {
            if (f == OutputKind::csv) {
                out += static_cast<char>(c);
            } else {
                out += '\\';
                out += c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
            }
            ++i;
            continue;
        }
        if (c < 0x80) {
            hexEscape(out, c); // the other controls and DEL
            ++i;
            continue;
        }
        const int len = json::detail::utf8_sequence(text, i);
        if (len < 0) {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
            continue;
        }
        const std::string_view seq = text.substr(i, static_cast<std::size_t>(len));
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
            hexEscape(out, static_cast<unsigned char>(seq[1])); // U+0080 to U+009F
        } else if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
            out += seq[2] == '\xA8' ? "\\u2028" : "\\u2029";
        } else {
            out.append(seq);
        }
        i += static_cast<std::size_t>(len);
    }
}

void appendCsvCell(std::string& out, std::string_view cell, bool alone) {
    const bool quote = cell.find_first_of(",\"\r\n") != std::string_view::npos || (alone && cell.empty());
    if (!quote) {
        out += cell;
        return;
    }
    out += '"';
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::size_t displayWidth(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string cutToWidth(std::string_view text, std::size_t width) {
    if (displayWidth(text) <= width) return std::string(text);
    if (width == 0) return {};
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && ++n == width) break;
        out += text[i];
    }
    return out + "\xE2\x80\xA6";
}

} // namespace qv::cli
