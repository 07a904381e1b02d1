// The table, for people: aligned columns under a header, colour only on a terminal; on a terminal
// the widest columns give way, cut with "…", until the lines fit. A document's table takes its
// widths from all its rows; a stream's (messages follow) from the header and its first batch of
// rows, so that no later row moves the columns of the rows above it.
#include "cli/format_rows.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace qv::cli {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHeader = "\x1b[34;1m";
constexpr std::size_t kGap = 2;
// The narrowest column of a stream's table, so that the first row's short cells leave some room.
constexpr std::size_t kStreamColumn = 8;

// The headings: the columns' names in capitals.
std::vector<std::string> headings(const std::vector<Column>& columns) {
    std::vector<std::string> head(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        appendCell(head[i], columns[i].name, OutputKind::table);
        for (char& ch : head[i])
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return head;
}

void widen(std::vector<std::size_t>& widths, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < widths.size(); ++i)
        widths[i] = std::max(widths[i], displayWidth(cells[i]));
}

// The widest free-text columns give way until a line fits `width` columns: every column that is not
// whole (identifiers and keys, never cut) is at most `cap` wide, for the largest cap with which the
// lines fit (at least one column each). Whole columns wider than the terminal make the row wrap.
void fit(std::vector<std::size_t>& widths, const std::vector<Column>& columns, std::size_t width) {
    const std::size_t gaps = kGap * (widths.size() - 1);
    const auto whole = [&](std::size_t i) { return i < columns.size() && columns[i].whole; };
    const auto total = [&](std::size_t c) {
        std::size_t t = gaps;
        for (std::size_t i = 0; i < widths.size(); ++i)
            t += whole(i) ? widths[i] : std::min(widths[i], c);
        return t;
    };
    std::size_t widest = 0;
    for (std::size_t i = 0; i < widths.size(); ++i)
        if (!whole(i)) widest = std::max(widest, widths[i]);
    if (widest == 0 || total(widest) <= width) return;
    std::size_t lo = 1, hi = widest;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (total(mid) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    for (std::size_t i = 0; i < widths.size(); ++i)
        if (!whole(i)) widths[i] = std::min(widths[i], lo);
}

// A message's time (seconds since 1970, as the reader sent it) as RFC 3339 in UTC with
// milliseconds; false for a number outside the years 0 to 9999, which stays as it came.
bool appendTime(std::string& out, std::string_view number) {
    double seconds = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    constexpr double kFirst = -62167219200.0, kLast = 253402300799.999; // 0000-01-01, 9999-12-31
    if (!(seconds >= kFirst && seconds <= kLast)) return false;
    const auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
    const year_month_day ymd(day);
    const auto in_day = milliseconds(ms) - duration_cast<milliseconds>(day.time_since_epoch());
    const hh_mm_ss<milliseconds> t(in_day);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(t.hours().count()), static_cast<int>(t.minutes().count()),
                  static_cast<int>(t.seconds().count()), static_cast<int>(t.subseconds().count()));
    out += buf;
    return true;
}

// One line: each cell padded to its column's width, cut to it when `cut`; the header coloured.
void line(std::string& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
          bool cut, bool head, bool colour) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        std::string shortened;
        std::string_view text = cells[i];
        std::size_t w = displayWidth(text);
        if (cut && w > widths[i]) {
            shortened = cutToWidth(text, widths[i]);
            text = shortened;
            w = widths[i];
        }
        if (head && colour) out += kHeader;
        out += text;
        if (head && colour) out += kReset;
        if (i + 1 < cells.size()) out.append(std::max(widths[i], w) - w + kGap, ' ');
    }
    // No blanks at the end of a line whose last cells are empty.
    while (out.size() > start && out.back() == ' ')
        out.pop_back();
    out += '\n';
}

std::vector<std::string> texts(std::span<const json::Cell> cells, const std::vector<Column>& columns) {
    std::vector<std::string> r(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i < columns.size() && columns[i].time && cells[i].kind == json::Cell::Kind::Number &&
            appendTime(r[i], cells[i].text))
            continue;
        appendCellText(r[i], cells[i], OutputKind::table);
    }
    return r;
}

// A document's table, printed once every row is known.
class TableWriter final : public RowWriter {
  public:
    TableWriter(const std::vector<Column>& columns, FormatOutput& out) : columns_(columns), out_(out) {}

    void row(std::span<const json::Cell> cells) override { rows_.push_back(texts(cells, columns_)); }

    void finish() override {
        if (columns_.empty()) return;
        const std::vector<std::string> head = headings(columns_);
        std::vector<std::size_t> widths(head.size(), 0);
        if (out_.headers) widen(widths, head);
        for (const auto& r : rows_)
            widen(widths, r);
        if (out_.width > 0) fit(widths, columns_, out_.width);
        if (out_.headers) print(head, widths, true);
        for (const auto& r : rows_)
            print(r, widths, false);
    }

  private:
    void print(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths, bool head) {
        line(out_.out, cells, widths, out_.width > 0, head, out_.colour);
        if (out_.entry_done) out_.entry_done();
    }

    const std::vector<Column>& columns_;
    FormatOutput& out_;
    std::vector<std::vector<std::string>> rows_;
};

// A stream's table: the rows of the first batch (finish() ends it) held until the header and they
// set the widths (at least kStreamColumn; on a terminal, fitted to it, the last column taking what
// is left), then printed; each later row printed as it comes, in the same widths. A longer cell is
// cut on a terminal; piped, it stands whole.
class StreamTableWriter final : public RowWriter {
  public:
    StreamTableWriter(const std::vector<Column>& columns, FormatOutput& out) : columns_(columns), out_(out) {}

    void row(std::span<const json::Cell> cells) override {
        if (columns_.empty()) return;
        if (widths_.empty()) return first_.push_back(texts(cells, columns_));
        print(texts(cells, columns_), false);
    }

    void finish() override {
        if (first_.empty() || !widths_.empty()) return;
        const std::vector<std::string> head = headings(columns_);
        widths_.assign(head.size(), kStreamColumn);
        if (out_.headers) widen(widths_, head);
        for (const auto& r : first_)
            widen(widths_, r);
        if (out_.width > 0) {
            fit(widths_, columns_, out_.width);
            std::size_t rest = kGap * (widths_.size() - 1);
            for (std::size_t i = 0; i + 1 < widths_.size(); ++i)
                rest += widths_[i];
            if (rest < out_.width) widths_.back() = std::max(widths_.back(), out_.width - rest);
        }
        if (out_.headers) print(head, true);
        for (const auto& r : first_)
            print(r, false);
        first_.clear();
    }

  private:
    void print(const std::vector<std::string>& cells, bool head) {
        line(out_.out, cells, widths_, out_.width > 0, head, out_.colour);
        if (out_.entry_done) out_.entry_done();
    }

    const std::vector<Column>& columns_;
    FormatOutput& out_;
    std::vector<std::size_t> widths_;             // set by the first batch
    std::vector<std::vector<std::string>> first_; // its rows
};

// The first reading of a two-pass table: the widths of every row.
class TableWidths final : public json::Rows {
  public:
    TableWidths(std::vector<std::size_t>& widths, const std::vector<Column>& columns)
        : widths_(widths), columns_(columns) {}
    void row(std::span<const json::Cell> cells) override { widen(widths_, texts(cells, columns_)); }

  private:
    std::vector<std::size_t>& widths_;
    const std::vector<Column>& columns_;
};

// The second: each row printed in the widths found.
class TableRows final : public json::Rows {
  public:
    TableRows(const std::vector<std::size_t>& widths, const std::vector<Column>& columns, FormatOutput& out)
        : widths_(widths), columns_(columns), out_(out) {}
    void row(std::span<const json::Cell> cells) override {
        line(out_.out, texts(cells, columns_), widths_, out_.width > 0, false, out_.colour);
    }

  private:
    const std::vector<std::size_t>& widths_;
    const std::vector<Column>& columns_;
    FormatOutput& out_;
};

} // namespace

// The table's printer: a document's table (every row known first); a stream's (the first batch
// sets the widths); a listing's read twice, each record measured as it comes, then, once all are,
// the header and each record again in the same order, in the widths that the header and every
// record set; on a terminal fitted to it.
namespace {

class TablePrinter final : public ColumnPrinter {
  public:
    using ColumnPrinter::ColumnPrinter;

    ListingPass listing() const override { return ListingPass::Measured; }

    void measure(const json::Shape& shape, const json::Body& record) override {
        prepare(shape);
        if (!columns_.empty()) json::rows(record, {record_}, false, paths_, *measuring_);
    }

    void begin(const RecordRun& run) override {
        if (run.list_key.empty()) return ColumnPrinter::begin(run);
        // A listing: measured (or empty) before it begins.
        prepare(run.record);
        listing_ = true;
        if (columns_.empty()) return;
        if (out_.width > 0) fit(widths_, columns_, out_.width);
        if (out_.headers) line(out_.out, headings(columns_), widths_, out_.width > 0, true, out_.colour);
        printing_.emplace(widths_, columns_, out_);
    }

    void record(const json::Body& record) override {
        if (!listing_) return ColumnPrinter::record(record);
        if (columns_.empty()) return;
        json::rows(record, {record_}, false, paths_, *printing_);
        if (out_.entry_done) out_.entry_done();
    }

    void end() override {
        if (!listing_) ColumnPrinter::end();
    }

  private:
    // The columns and the widths that the header starts them at, once.
    void prepare(const json::Shape& record) {
        if (measuring_) return;
        runColumns(record);
        widths_.assign(columns_.size(), 0);
        if (out_.headers) widen(widths_, headings(columns_));
        measuring_.emplace(widths_, columns_);
    }

    std::unique_ptr<RowWriter> runRows(const RecordRun& run) override {
        (void)run;
        return makeStreamTableWriter(columns_, out_);
    }

    std::vector<std::size_t> widths_;
    std::optional<TableWidths> measuring_;
    std::optional<TableRows> printing_;
    bool listing_ = false;
};

} // namespace

std::unique_ptr<RowWriter> makeTableWriter(const std::vector<Column>& columns, FormatOutput& out) {
    return std::make_unique<TableWriter>(columns, out);
}

std::unique_ptr<RowWriter> makeStreamTableWriter(const std::vector<Column>& columns, FormatOutput& out) {
    return std::make_unique<StreamTableWriter>(columns, out);
}

std::unique_ptr<Printer> makeTablePrinter(const OutputFormat& f, const FormatOutput& out) {
    return std::make_unique<TablePrinter>(f, out);
}

} // namespace qv::cli
