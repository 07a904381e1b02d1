// The table, for people: aligned columns under a header, widths from the content, colour only on
// a terminal; on a terminal the widest columns give way, cut with "…", until the lines fit.
#include "cli/format_rows.h"

#include <algorithm>

namespace qv::cli {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHeader = "\x1b[34;1m";

// Printed once every row is known.
class TableWriter final : public RowWriter {
  public:
    TableWriter(const std::vector<Column>& columns, FormatOutput& out) : columns_(columns), out_(out) {}

    void row(std::span<const json::Cell> cells) override {
        std::vector<std::string> r(cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i)
            appendCellText(r[i], cells[i], OutputKind::table);
        rows_.push_back(std::move(r));
    }

    void finish() override {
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

  private:
    static constexpr std::size_t kGap = 2;

    const std::vector<Column>& columns_;
    FormatOutput& out_;
    std::vector<std::vector<std::string>> rows_;
};

} // namespace

std::unique_ptr<RowWriter> makeTableWriter(const std::vector<Column>& columns, FormatOutput& out) {
    return std::make_unique<TableWriter>(columns, out);
}

} // namespace qv::cli
