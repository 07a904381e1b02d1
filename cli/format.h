// Output formats: the documents that the console prints as JSON, laid out for scripts (one entry
// per line, tab- or comma-separated columns, YAML) or for people (an aligned table). Each format is
// one Printer, made by its row of the table of formats; the console, follow's lines and --all print
// through it. What is printed, and how each value reads, stays the json library's (its row reader,
// json::rows, or its walk of a document, json::walk); a format decides only the layout.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/body.h"
#include "pkg/json/json.h"
#include "pkg/json/print.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

// What the code outside the formats tells apart: the default json (which the console prints
// itself), ndjson of whole records (which follow writes itself), and the formats of columns whose
// cells the cell functions below escape. Every other format is `other`: only its printer knows it.
enum class OutputKind { json, ndjson, tsv, csv, table, other };

struct OutputFormat;
struct FormatOutput;
class Printer;
// A format's printer, writing to `out` (see Printer).
using MakePrinter = std::unique_ptr<Printer> (*)(const OutputFormat& f, const FormatOutput& out);
std::unique_ptr<Printer> makeJsonPrinter(const OutputFormat& f, const FormatOutput& out);

// The formats, one row each: the name -F takes, the line the manual page gives it, its kind and its
// printer's constructor. -F's parsing, its error text and help line, the completions, the manual
// page and every place that prints in a format read this table.
struct FormatRow {
    std::string_view name;
    std::string_view manual; // roff text of the manual page's paragraph
    OutputKind kind;
    MakePrinter make;
};
std::span<const FormatRow> formats();

// The formats' names, in the order help lists them; the first is the default.
std::span<const std::string_view> formatNames();
// "json, ndjson, ... or yaml": the names as help and errors list them.
std::string formatList();

// A member chosen by --fields: its name as given ("metadata.room") and the keys of its path.
struct FieldPath {
    std::string name;
    std::vector<std::string> keys;
};

// What -F and --fields asked for. No fields: the record's default columns (json and ndjson: whole
// entries).
struct OutputFormat {
    OutputKind format = OutputKind::json;
    MakePrinter make = makeJsonPrinter; // the format's printer
    std::vector<FieldPath> fields;
    // -F stood on the command line (json included): standard output then carries only data, so a
    // new identifier prints as a record and "ok" not at all (the console's diagnostics go to
    // standard error whenever this is set).
    bool given = false;
    // --no-headers: tsv, csv and table leave out their header row.
    bool headers = true;
    // --csv-safe: csv cells that a spreadsheet would run as a formula start with "'".
    bool csv_safe = false;
    // The default output, exactly as documented.
    bool plain() const { return format == OutputKind::json && fields.empty(); }
};

// Most fields --fields takes, and the longest list it takes.
inline constexpr std::size_t kMaxFields = 64;
inline constexpr std::size_t kMaxFieldsText = 4096;

// The options' values checked: an unknown format, or a --fields list that is empty or has an empty
// name or an empty part of a dotted name, is an error that says what is wrong. `fields_given`: the
// option stood on the command line (an empty value is then an error).
Result<OutputFormat> parseOutputFormat(std::string_view format, std::string_view fields, bool fields_given);

// The columns a record shows when --fields does not choose them: one row per kind of record.
struct DefaultColumns {
    std::string_view records; // what the manual page calls them ("things")
    std::string_view record;  // the record's name in its description ("thing")
    std::span<const std::string_view> columns;
};
std::span<const DefaultColumns> defaultColumns();

// The column of a message that shows its value: whichever of these members the message holds.
std::span<const std::string_view> messageValueMembers();

// Where a document's entries are: the document itself, the elements of the list that it is, or the
// elements of a page's list (under `list_key`; the page's counters are not shown as entries).
enum class Layout { Record, List, Page, Scalar };
struct DocumentInfo {
    Layout layout = Layout::Record;
    std::string_view list_key;
    std::string_view record; // the entries' record (see DefaultColumns), or empty when not known
};

// The layout of a checked body, from its description; and of a document, from what it holds.
DocumentInfo documentInfo(const json::BodyView& view);
DocumentInfo documentInfo(const json::value& v);

// Where a format writes: the text it appends (the console's buffer), handed on at each entry's end
// when it has grown large (json: by the printer, through `printer`); whether colour is on; and the
// terminal's width (0: not a terminal).
struct FormatOutput {
    std::string& out;
    std::function<void()> entry_done;
    bool colour = false;
    std::size_t width = 0;
    json::Output printer = {out};
    // The header row of tsv, csv and table; csv's cells made safe for spreadsheets.
    bool headers = true;
    bool csv_safe = false;
};

// What a run of records belongs to: a stream of them (messages follow: no list key), or the list
// of a listing read page by page, whose counters are known once every page is in.
struct RecordRun {
    const json::Shape& record;
    std::string_view list_key;   // the listing's list member; empty: a stream
    std::uint64_t offset = 0;    // the listing's first entry
    std::uint64_t count = 0;     // the entries it kept (known when the printer begins after the reading)
    bool empty_left_out = false; // an empty list is not shown
};

// A listing document's counters (limit, offset, total) in the order every object prints its
// members, sorted by key: those before its list (`before`) or those after it, each handed to
// `counter` with its number. True when the list itself opens there: after the first counters,
// unless the list is empty and left out.
bool listingCounters(const RecordRun& run, bool before,
                     const std::function<void(std::string_view key, std::uint64_t number)>& counter);

// How a format prints a listing read page by page: each page's records as it comes (lines: one
// page in memory); measured as they come, then printed again from the spool (a table's widths);
// or only once all are in, from the spool (a document whose counters come before its list).
enum class ListingPass { AsItComes, Measured, AfterAll };

// A format: one printer, made by its row of the table of formats, that lays out what it is given
// and writes it to its FormatOutput. What is printed, and how each value reads, stays the
// printer's of the json library (its row reader and its walk); a format decides only the layout.
class Printer {
  public:
    virtual ~Printer() = default;
    // One whole document: a checked body with its view (see json::print), laid out as `doc` says
    // (its beginning, its entries and its end at once).
    virtual void document(const DocumentInfo& doc, const json::Body& body, const json::BodyView& view) = 0;

    // A run of records: what it is (begin), each record (a checked body of the run's shape), the end
    // of a batch (the records read at once), and its end. A stream may stop without end().
    virtual ListingPass listing() const { return ListingPass::AsItComes; }
    virtual void begin(const RecordRun& run) = 0;
    // The first reading of a measured listing (ListingPass::Measured), before begin(): each record
    // of the run's shape.
    virtual void measure(const json::Shape& shape, const json::Body& record) {
        (void)shape;
        (void)record;
    }
    virtual void record(const json::Body& record) = 0;
    virtual void batchDone() {}
    virtual void end() {}
};

// The records of a stream (messages follow), each laid out as it comes by the format's printer:
// tsv and csv a header row first, then a row a record; ndjson and json a line of the chosen
// members (json coloured like the default lines); a table its header and rows in the widths that
// the header and the first batch of records set (see format_table.cpp); yaml an element of a
// sequence a record.
class RecordLines {
  public:
    RecordLines(const OutputFormat& f, const json::Shape& record, bool colour, std::size_t width);
    ~RecordLines();
    RecordLines(const RecordLines&) = delete;
    RecordLines& operator=(const RecordLines&) = delete;
    // The lines that a record (a checked body of the record's shape) adds, each ending in a line
    // feed: none for the rows of a table's first batch, which batchDone() prints.
    std::string_view add(const json::Body& body);
    // The end of a batch of records (those read at once): the lines held back until then.
    std::string_view batchDone();

  private:
    std::string text_;
    std::unique_ptr<Printer> printer_;
};

// ---- cells, for the writers and their tests ----
// A value's text in a cell, with what no column may hold raw shown as an escape: in every format
// the control characters other than tab, line feed and carriage return, DEL and U+0080 to U+009F
// as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, invalid UTF-8 as U+FFFD. Tab, line feed,
// carriage return and the backslash are written as \t, \n, \r and \\ in tsv; as they are in csv
// (whose quotes hold them); as \t, \n and \r in a table.
void appendCell(std::string& out, std::string_view text, OutputKind f);
// A cell of csv: quoted when it holds a comma, a double quote, a line feed or a carriage return, or
// when `alone` (the row's only cell) and empty, since an empty line is no record.
void appendCsvCell(std::string& out, std::string_view cell, bool alone);
// How many columns of a terminal the text takes (one per character).
std::size_t displayWidth(std::string_view text);
// The text cut to `width` columns, ending in "…" when it was longer.
std::string cutToWidth(std::string_view text, std::size_t width);

} // namespace qv::cli
