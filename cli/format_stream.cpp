// The formats of a stream of records (messages follow): the record's cells read by the row reader,
// laid out by the row writers one record at a time.
#include "cli/format_rows.h"

namespace qv::cli {

namespace {

// json of chosen members: the line of each record in the printer's compact form.
class JsonLineWriter final : public RowWriter {
  public:
    JsonLineWriter(const std::vector<Column>& columns, FormatOutput& out) : columns_(columns), out_(out) {}

    void row(std::span<const json::Cell> cells) override {
        {
            json::Printer p({out_.out}, {.colour = out_.colour, .spacing = json::Spacing::Compact});
            printChosen(p, columns_, cells);
        }
        out_.out += '\n';
    }

  private:
    const std::vector<Column>& columns_;
    FormatOutput& out_;
};

} // namespace

struct RecordLines::Parts {
    Parts(const OutputFormat& f, const json::Shape& r, bool colour, std::size_t width)
        : record(r), columns(chosenColumns(f, {Layout::Record, {}, r.what})), out{text, {}, colour, width} {
        for (const Column& c : columns)
            paths.push_back(c.path());
        out.headers = f.headers;
        out.csv_safe = f.csv_safe;
        // ndjson of whole records: each the printer's compact line.
        whole = f.format == OutputKind::ndjson && f.fields.empty();
        if (f.format == OutputKind::table)
            rows = makeStreamTableWriter(columns, out);
        else if (f.format == OutputKind::json)
            rows = std::make_unique<JsonLineWriter>(columns, out);
        else
            rows = makeLineWriter(f.format, columns, out);
    }

    const json::Shape& record;
    std::vector<Column> columns;
    std::vector<json::CellPath> paths;
    std::string text;
    FormatOutput out;
    std::unique_ptr<RowWriter> rows;
    bool whole = false;
};

RecordLines::RecordLines(const OutputFormat& f, const json::Shape& record, bool colour, std::size_t width)
    : parts_(std::make_unique<Parts>(f, record, colour, width)) {}

RecordLines::~RecordLines() = default;

std::string_view RecordLines::add(const json::Body& body) {
    Parts& p = *parts_;
    p.text.clear();
    if (p.whole)
        json::print_lines(body, {&p.record}, false, {p.text});
    else
        json::rows(body, {&p.record}, false, p.paths, *p.rows);
    return p.text;
}

std::string_view RecordLines::batchDone() {
    Parts& p = *parts_;
    p.text.clear();
    p.rows->finish();
    return p.text;
}

} // namespace qv::cli
