// The parts of the output formats: the columns of a document's entries, and the writers that lay
// rows of cells out (format_lines.cpp: tsv, csv and ndjson; format_table.cpp: the table). The rows
// come from the row reader (json::rows) for a body with a shape, and from the walk of a document's
// events (format_events.cpp) otherwise.
#pragma once

#include "cli/format.h"
#include "pkg/json/rows.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv::cli {

// A column: its heading and the path of members it shows, or, for one member, the members it may
// show instead (the first one the entry holds counts).
struct Column {
    std::string name;
    std::vector<std::string> keys;
    std::span<const std::string_view> alternatives;
    // An identifier or a key, which a table never cuts (a cut one cannot be copied).
    bool whole = false;
    // A message's time, which a table shows as a date and time (RFC 3339, UTC, milliseconds).
    bool time = false;

    json::CellPath path() const { return {keys, alternatives}; }
};

// A column of the path `keys`; of a message, the column "value" shows whichever value it holds.
Column makeColumn(std::string name, std::vector<std::string> keys, bool message);

// The columns of a document's entries: those --fields chose, else the defaults of the entries'
// record; none when neither is known (the first entry's members then make them).
std::vector<Column> chosenColumns(const OutputFormat& f, const DocumentInfo& doc);

// Writes the rows of one document in a column format (all but json); the columns may still grow
// until the first row comes.
class RowWriter : public json::Rows {
  public:
    // An entry that is a scalar: `value` itself (ndjson), or the row of `cells`.
    virtual void scalar(const json::Cell& value, std::span<const json::Cell> cells) {
        (void)value;
        row(cells);
    }
    // After the last row.
    virtual void finish() {}
};

std::unique_ptr<RowWriter> makeLineWriter(OutputKind format, const std::vector<Column>& columns,
                                          FormatOutput& out);
std::unique_ptr<RowWriter> makeTableWriter(const std::vector<Column>& columns, FormatOutput& out);
// The table of a stream (see format_table.cpp).
std::unique_ptr<RowWriter> makeStreamTableWriter(const std::vector<Column>& columns, FormatOutput& out);
inline std::unique_ptr<RowWriter> makeRowWriter(OutputKind format, const std::vector<Column>& columns,
                                                FormatOutput& out) {
    return format == OutputKind::table ? makeTableWriter(columns, out) : makeLineWriter(format, columns, out);
}

// The printer of a format of columns (ndjson, tsv, csv; the table builds on it): a document's
// entries as rows of cells (ndjson of whole entries: each entry's compact line), a stream's records
// or a listing's entries a row each as they come.
class ColumnPrinter : public Printer {
  public:
    ColumnPrinter(const OutputFormat& f, const FormatOutput& out);
    void document(const DocumentInfo& doc, const json::Body& body, const json::BodyView& view) override;
    void begin(const RecordRun& run) override;
    void record(const json::Body& record) override;
    void batchDone() override;
    void end() override;

  protected:
    // The rows of a run's records (a table: its stream's); of a document, makeRowWriter's.
    virtual std::unique_ptr<RowWriter> runRows(const RecordRun& run);
    // The columns of a run's records, and their paths.
    void runColumns(const json::Shape& record);

    OutputFormat format_;
    FormatOutput out_;
    const json::Shape* record_ = nullptr;
    std::vector<Column> columns_;
    std::vector<json::CellPath> paths_;
    std::unique_ptr<RowWriter> rows_;
    bool whole_ = false; // ndjson of whole records
};

// A cell's text in a column of tsv, csv or a table: strings escaped (appendCell), absent values and
// null empty.
void appendCellText(std::string& out, const json::Cell& c, OutputKind f);

// A cell as a JSON value (absent: null); an entry of json with chosen members: an object of the
// columns' names and cells, in the columns' order.
void printCell(json::Printer& w, const json::Cell& c);
void printChosen(json::Printer& w, const std::vector<Column>& columns, std::span<const json::Cell> cells);

// The writer of a document without a shape, or of json with chosen members: the printer's walk of
// the document, its entries gathered into rows. Walk the document into it, then call finish().
class FormatWriter : public json::Events {
  public:
    virtual void finish() = 0;
};
std::unique_ptr<FormatWriter> makeEventWriter(const OutputFormat& f, const DocumentInfo& doc,
                                              FormatOutput& out);

} // namespace qv::cli
