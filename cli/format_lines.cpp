// The formats of one line an entry: tsv and csv (a header row, then a row an entry) and ndjson of
// chosen members (an object an entry, its members in the order chosen).
#include "cli/format_rows.h"

#include <cstring>

namespace qv::cli {

namespace {

class LineWriter final : public RowWriter {
  public:
    LineWriter(OutputKind format, const std::vector<Column>& columns, FormatOutput& out)
        : format_(format), columns_(columns), out_(out) {}

    void row(std::span<const json::Cell> cells) override {
        if (format_ == OutputKind::ndjson) {
            object(cells);
        } else {
            if (!header_done_) header();
            delimited(cells);
        }
        if (out_.entry_done) out_.entry_done();
    }

    void scalar(const json::Cell& value, std::span<const json::Cell> cells) override {
        if (format_ != OutputKind::ndjson) return row(cells);
        compact(out_.out, value);
        out_.out += '\n';
        if (out_.entry_done) out_.entry_done();
    }

    void finish() override {
        if (format_ != OutputKind::ndjson && !header_done_) header();
    }

  private:
    void header() {
        header_done_ = true;
        if (columns_.empty() || !out_.headers) return;
        std::string& out = out_.out;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) out += separator();
            if (format_ == OutputKind::tsv) {
                appendCell(out, columns_[i].name, format_);
            } else {
                tmp_.clear();
                appendCell(tmp_, columns_[i].name, format_);
                appendCsvCell(out, tmp_, columns_.size() == 1);
            }
        }
        out += lineEnd();
    }

    void delimited(std::span<const json::Cell> cells) {
        if (cells.empty()) return;
        if (format_ == OutputKind::tsv && tsvAsItStands(cells)) return;
        std::string& out = out_.out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += separator();
            if (format_ == OutputKind::tsv) {
                appendCellText(out, cells[i], format_);
            } else {
                tmp_.clear();
                if (out_.csv_safe && formulaLike(cells[i])) tmp_ += '\'';
                appendCellText(tmp_, cells[i], format_);
                appendCsvCell(out, tmp_, cells.size() == 1);
            }
        }
        out += lineEnd();
    }

    // A string that a spreadsheet would take for a formula (or one hidden behind a tab or a
    // carriage return). Numbers are left alone: -5 is a number to a spreadsheet too.
    static bool formulaLike(const json::Cell& c) {
        return (c.kind == json::Cell::Kind::String || c.kind == json::Cell::Kind::Plain) && !c.text.empty() &&
               std::string_view("=+-@\t\r").find(c.text.front()) != std::string_view::npos;
    }

    // A row of tsv whose cells hold nothing to escape (most rows: ids, plain names, numbers) is
    // their texts joined by tabs, copied at once; false for any other row.
    bool tsvAsItStands(std::span<const json::Cell> cells) {
        using Kind = json::Cell::Kind;
        std::size_t size = cells.size(); // the tabs and the line end
        for (const json::Cell& c : cells) {
            if (c.kind == Kind::String || c.kind == Kind::Json) return false;
            if (c.kind != Kind::Absent && c.kind != Kind::Null) size += c.text.size();
        }
        std::string& out = out_.out;
        const std::size_t old = out.size();
        // (The size that the callback is given may be the capacity it grew to, not the size asked for.)
        out.resize_and_overwrite(old + size, [&](char* p, std::size_t) {
            char* at = p + old;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i > 0) *at++ = '\t';
                const json::Cell& c = cells[i];
                if (c.kind == Kind::Absent || c.kind == Kind::Null) continue;
                std::memcpy(at, c.text.data(), c.text.size());
                at += c.text.size();
            }
            *at = '\n';
            return old + size;
        });
        return true;
    }

    void object(std::span<const json::Cell> cells) {
        std::string& out = out_.out;
        out += '{';
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += ',';
            json::write_string(out, columns_[i].name);
            out += ':';
            compact(out, cells[i]);
        }
        out += "}\n";
    }

    // A cell as a JSON value (absent: null).
    static void compact(std::string& out, const json::Cell& c) {
        switch (c.kind) {
        case json::Cell::Kind::String:
            return json::write_string(out, c.text);
        case json::Cell::Kind::Plain:
            out += '"';
            out += c.text;
            out += '"';
            return;
        case json::Cell::Kind::Absent:
            out += "null";
            return;
        default:
            out += c.text;
        }
    }

    char separator() const { return format_ == OutputKind::tsv ? '\t' : ','; }
    std::string_view lineEnd() const { return format_ == OutputKind::csv ? "\r\n" : "\n"; }

    OutputKind format_;
    const std::vector<Column>& columns_;
    FormatOutput& out_;
    bool header_done_ = false;
    std::string tmp_;
};

} // namespace

std::unique_ptr<RowWriter> makeLineWriter(OutputKind format, const std::vector<Column>& columns,
                                          FormatOutput& out) {
    return std::make_unique<LineWriter>(format, columns, out);
}

} // namespace qv::cli
