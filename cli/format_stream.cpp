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
        whole = (f.format == OutputKind::ndjson || f.format == OutputKind::yaml) && f.fields.empty();
        // yaml: each record (or its chosen members) an element of one sequence.
        yaml = f.format == OutputKind::yaml;
        if (yaml) out.colour = false;
        if (f.format == OutputKind::table)
            rows = makeStreamTableWriter(columns, out);
        else if (f.format == OutputKind::json || f.format == OutputKind::yaml)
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
    bool yaml = false;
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
    if (p.yaml) {
        // The record's compact line as an element of a sequence: "- " before its first line, its
        // other lines indented under it.
        auto line = json::body_of(std::string_view(p.text).substr(0, p.text.size() - 1));
        std::string yaml;
        if (line) printYaml(*line, {}, yaml);
        p.text.clear();
        for (std::size_t start = 0; start < yaml.size();) {
            const std::size_t nl = yaml.find('\n', start);
            p.text += start == 0 ? "- " : "  ";
            p.text.append(yaml, start, nl - start + 1);
            start = nl + 1;
        }
    }
    return p.text;
}

std::string_view RecordLines::batchDone() {
    Parts& p = *parts_;
    p.text.clear();
    p.rows->finish();
    return p.text;
}

} // namespace qv::cli
