/*
 * Keeps the table of output formats, reads the format and --fields options against it, and prints
 * documents and runs of records as rows, lines or events. parseOutputFormat puts the chosen row's
 * factory into OutputFormat, and whoever prints calls it to get a printer. For one document,
 * documentInfo tells a page, list, record or scalar, chosenColumns picks the columns from --fields
 * or the record's defaults, and ColumnPrinter::document feeds a writer with them. For a run, begin
 * comes first since it sets the columns and the writer that record and batchDone use; RecordLines
 * wraps such a run and returns the text of each step.
 */
#include "cli/format_rows.h"
#include "pkg/json/detail.h"
#include "pkg/json/record.h"

#include <algorithm>
#include <array>

namespace qv::cli {

// Declared ahead of kFormats, which stores their addresses; the ndjson, tsv and csv ones are
// defined near the end, after ColumnPrinter's methods.
std::unique_ptr<Printer> makeNdjsonPrinter(const OutputFormat& f, const FormatOutput& out);
std::unique_ptr<Printer> makeTsvPrinter(const OutputFormat& f, const FormatOutput& out);
std::unique_ptr<Printer> makeCsvPrinter(const OutputFormat& f, const FormatOutput& out);
std::unique_ptr<Printer> makeTablePrinter(const OutputFormat& f, const FormatOutput& out);
std::unique_ptr<Printer> makeYamlPrinter(const OutputFormat& f, const FormatOutput& out);

namespace {

// The formats, in the order help lists them; the first is the default.
constexpr FormatRow kFormats[] = {
    {"json", "The default: indented JSON, keys sorted, coloured on a terminal.\n", OutputKind::json,
     makeJsonPrinter},
    {"ndjson",
     "One entry per line, as compact JSON with its keys sorted, never coloured: the "
     "entries "
     "of a page's list (not its counters), the elements of a list, or the record itself.\n",
     OutputKind::ndjson, makeNdjsonPrinter},
    {"tsv",
     "A header row, then one row per entry, its cells separated by tabs. A tab, line feed, "
     "carriage return or backslash in a value is written as \\et, \\en, \\er or \\e\\e; nested values "
     "as compact JSON; absent values and null as empty cells.\n",
     OutputKind::tsv, makeTsvPrinter},
    {"csv",
     "RFC 4180: a header row, rows that end in CR LF, cells in double quotes when they hold "
     "a "
     "comma, a double quote or a line break, a double quote inside written twice: the form that\n"
     ".B provision\nreads.\n",
     OutputKind::csv, makeCsvPrinter},
    {"table",
     "For people: a header row and aligned columns as wide as their content. On a terminal "
     "the header is coloured (not with\n.B NO_COLOR\nor\n.BR TERM=dumb )\n"
     "and the widest free-text cells (names, metadata) are cut first, ending in \\[u2026], so that every "
     "line fits the terminal's width; identifiers, keys and times are never cut (where they alone are "
     "wider than the terminal, the line wraps); into a pipe or a file nothing is cut. Widths count the "
     "columns a terminal gives each character (East Asian wide characters two, combining marks none). "
     "Tab, line feed and carriage return show as \\et, \\en and \\er; format controls that reorder or "
     "hide text (bidirectional marks, embeddings, overrides and isolates, zero\\-width characters, the "
     "byte order mark) as \\euXXXX. A message's time shows as RFC 3339 in UTC with milliseconds "
     "(2023\\-11\\-14T22:13:20.500Z); the other formats keep the number as the reader sent it.\n",
     OutputKind::table, makeTablePrinter},
    {"yaml",
     "YAML's block style: the document as json prints it (with\n.BR \\-\\-fields ,\n"
     "the chosen members), mappings as key: value lines, lists as \\- lines; strings quoted wherever a "
     "YAML reader would take them for another type, integers with every digit.\n",
     OutputKind::other, makeYamlPrinter},
};
// Their names, from the table.
constexpr auto kFormatNames = [] {
    // Sized and filled from kFormats at compile time, so a new row there appears here at the same
    // index without a second edit.
    std::array<std::string_view, std::size(kFormats)> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = kFormats[i].name;
    return names;
}();

// The default columns: what a person looks for first in each record.
constexpr std::string_view kThingColumns[] = {"id", "name"}; // the key only with --fields key: it is a secret
constexpr std::string_view kChannelColumns[] = {"id", "name"};
// "value" here stands for whichever value member a message carries: makeColumn gives that column
// the alternatives in kMessageValue.
constexpr std::string_view kMessageColumns[] = {"time", "name", "value", "unit", "publisher", "subtopic"};
constexpr std::string_view kUserColumns[] = {"id", "email"};
constexpr std::string_view kBootstrapColumns[] = {"external_id", "quorvane_id", "name", "state"};
constexpr std::string_view kProfileColumns[] = {"name", "current", "logged_in", "user", "url"};
constexpr std::string_view kLoginColumns[] = {"profile", "email", "accepted", "url"};
// The middle text of each row is what defaultsFor compares with DocumentInfo::record. It must be
// spelled exactly as in kPageLists, kRecordKeys and the shapes' own `what`, or that record gets no
// default columns.
constexpr DefaultColumns kDefaults[] = {
    {"things", "thing", kThingColumns},
    {"channels", "channel", kChannelColumns},
    {"messages", "senml message", kMessageColumns},
    {"users", "user", kUserColumns},
    {"bootstrap configs", "bootstrap config", kBootstrapColumns},
    {"profiles (auth status --all)", "profile", kProfileColumns},
    {"the saved login (auth status)", "login status", kLoginColumns},
};
constexpr std::string_view kMessageValue[] = {"value", "string_value", "bool_value", "data_value"};

// The lists of pages, and the records they hold.
constexpr std::pair<std::string_view, std::string_view> kPageLists[] = {
    {"things", "thing"}, {"channels", "channel"}, {"messages", "senml message"}};
// documentInfo wants these three present as numbers before it takes an object for a page.
constexpr std::string_view kPageCounters[] = {"limit", "offset", "total"};

// Members by which a record of a document is known, tried in this order.
constexpr std::string_view kProfileKeys[] = {"logged_in"};
constexpr std::string_view kLoginKeys[] = {"accepted"};
constexpr std::string_view kUserKeys[] = {"email"};
constexpr std::string_view kBootstrapKeys[] = {
    "external_id",       "external_key", "quorvane_id", "quorvane_key",
    "quorvane_channels", "thing_id",     "client_cert", "client_key",
    "ca_cert",           "content",      "state"};
constexpr std::string_view kThingKeys[] = {"key"};
constexpr std::string_view kMessageKeys[] = {"value", "string_value", "bool_value", "data_value",
                                             "sum",   "publisher",    "protocol",   "subtopic",
                                             "time",  "update_time",  "unit"};
// The order decides when an object has members of several rows. One with both "accepted" and
// "email" is a login status, not a user; one with both "key" and "value" is a thing, not a
// message.
constexpr std::pair<std::span<const std::string_view>, std::string_view> kRecordKeys[] = {
    {kProfileKeys, "profile"}, {kLoginKeys, "login status"},
    {kUserKeys, "user"},       {kBootstrapKeys, "bootstrap config"},
    {kThingKeys, "thing"},     {kMessageKeys, "senml message"},
};

// Strips spaces and tabs only, so a line feed stays part of a name. The result is a view into the
// argument's text and lives no longer than that.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Quotes the whole list as the user typed it, so that an empty entry, which has no text of its own
// to show, can still be found.
Error fieldsError(std::string_view what, std::string_view list) {
    return errors::New("--fields: " + std::string(what) + " in \"" + std::string(list) + "\"");
}

// The record of a document's object, known by its members; empty when none tells.
std::string_view recordOf(const json::object& o) {
    // One member is enough, whatever its value, even null: the test is for presence, and the first
    // row with a hit wins.
    for (const auto& [keys, record] : kRecordKeys)
        for (std::string_view k : keys)
            if (o.contains(k)) return record;
    // The fallback for an object with no telling member. A thing printed without its key also
    // lands here as "channel", which changes no default column, since both records show id and
    // name.
    if (o.contains("id") || o.contains("name")) return "channel";
    // An empty record matches no row of kDefaults, so without --fields the document gets no
    // columns and is printed from its events.
    return {};
}

std::string_view recordOf(const json::value& v) {
    return v.is_object() ? recordOf(v.get_object()) : std::string_view();
}

// Returns a pointer into the static table, or null for a record without defaults; the caller must
// test it.
const DefaultColumns* defaultsFor(std::string_view record) {
    for (const DefaultColumns& d : kDefaults)
        if (d.record == record) return &d;
    return nullptr;
}

} // namespace

std::span<const FormatRow> formats() {
    return kFormats;
}

std::span<const std::string_view> formatNames() {
    return kFormatNames;
}

std::string formatList() {
    std::string s;
    // The first name has no separator, the last is joined by " or ", the others by a comma: "json,
    // ndjson, tsv, csv, table or yaml". Testing i == 0 first keeps a table of one row free of " or
    // ".
    for (std::size_t i = 0; i < std::size(kFormats); ++i)
        s += std::string(i == 0                         ? ""
                         : i + 1 == std::size(kFormats) ? " or "
                                                        : ", ") +
             std::string(kFormats[i].name);
    return s;
}

std::span<const DefaultColumns> defaultColumns() {
    return kDefaults;
}

std::span<const std::string_view> messageValueMembers() {
    return kMessageValue;
}

// fields_given is separate from the text so that an explicit but empty --fields is an error, while
// an option not given leaves f.fields empty, which later means the default columns.
Result<OutputFormat> parseOutputFormat(std::string_view format, std::string_view fields, bool fields_given) {
    OutputFormat f;
    // The name must match exactly, upper and lower case included.
    const auto* it = std::find_if(std::begin(kFormats), std::end(kFormats),
                                  [&](const FormatRow& r) { return r.name == format; });
    if (it == std::end(kFormats))
        return fail(
            errors::New("unknown output format \"" + std::string(format) + "\": use " + formatList()));
    f.format = it->kind;
    f.make = it->make;
    if (!fields_given) return f;
    // Checked before any splitting, so an overlong list costs no work and is not echoed in the
    // error.
    if (fields.size() > kMaxFieldsText)
        return fail(errors::New("--fields: longer than " + std::to_string(kMaxFieldsText) + " bytes"));
    // A list of blanks alone would otherwise be reported as an empty field name; this gives it a
    // message of its own.
    if (trimBlanks(fields).empty()) return fail(errors::New("--fields: no field names"));
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = fields.find(',', start);
        // Without a further comma the count is npos less start, which substr cuts to the rest of
        // the text. In "id, name" the second turn starts at 3 and trims " name" to "name". In
        // "id," it starts at the text's end, which substr allows, and the empty name is refused
        // below.
        const std::string_view name = trimBlanks(fields.substr(start, comma - start));
        if (name.empty()) return fail(fieldsError("an empty field name", fields));
        // The name stays as typed, for the column's title; the keys are the path to look up, one
        // per dotted part.
        FieldPath p{std::string(name), {}};
        std::size_t from = 0;
        for (;;) {
            // "metadata.site" gives the keys "metadata" and "site"; "a..b", ".a" and "a." are
            // refused for their empty part. A dot always separates, so a member whose own name
            // holds a dot cannot be reached, and blanks around a dot stay in the keys.
            const std::size_t dot = name.find('.', from);
            const std::string_view part = name.substr(from, dot - from);
            if (part.empty())
                return fail(fieldsError("an empty part of the field \"" + p.name + "\"", fields));
            p.keys.emplace_back(part);
            if (dot == std::string_view::npos) break;
            from = dot + 1;
        }
        // Tested before the push, so exactly kMaxFields names pass and the next one fails.
        // Repeated names are kept and count: "id,id" makes two columns.
        if (f.fields.size() == kMaxFields)
            return fail(errors::New("--fields: more than " + std::to_string(kMaxFields) + " fields"));
        f.fields.push_back(std::move(p));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return f;
}

// Reads the layout from a known shape instead of the data, so an empty page or list still has its
// record and columns. The shape must be there and have at least one field; a page is recognised
// only if its list is the first.
DocumentInfo documentInfo(const json::BodyView& view) {
    const json::Shape& s = *view.shape;
    const json::ShapeField& first = s.fields.front();
    const bool list = first.kind == json::FieldKind::List && first.element != nullptr;
    if (list && view.list_only) return {Layout::List, {}, first.element->what};
    // The size test matters because all_of is true for an empty range: a shape with nothing but a
    // list would otherwise pass for a page.
    const bool counters =
        s.fields.size() > 1 && std::all_of(s.fields.begin() + 1, s.fields.end(),
                                           [](const auto& f) { return f.kind == json::FieldKind::Counter; });
    if (list && counters) return {Layout::Page, first.key, first.element->what};
    return {Layout::Record, {}, s.what};
}

// The same answer for a document without a known shape, guessed from its members.
DocumentInfo documentInfo(const json::value& v) {
    if (v.is_array()) {
        const auto& a = v.get_array();
        // The first element speaks for the whole list, so a mixed list takes the record of its
        // first entry; an empty one has no record, hence no default columns.
        return {Layout::List, {}, a.empty() ? std::string_view() : recordOf(a.front())};
    }
    if (!v.is_object()) return {Layout::Scalar, {}, {}};
    const json::object& o = v.get_object();
    // A page: its counters and at most one more member, its list (a page may leave an empty list out).
    const bool counters =
        std::all_of(std::begin(kPageCounters), std::end(kPageCounters), [&](std::string_view k) {
            // A counter written as a string does not count, and the object is then taken for a
            // plain record.
            const json::value* c = o.if_contains(k);
            return c != nullptr && c->is_number();
        });
    if (counters && o.size() <= 4)
        for (const auto& [list, record] : kPageLists) {
            // A null list is accepted like an empty one. With the three counters alone, things and
            // channels are passed over and the page is taken for messages. A fourth member of any
            // other name matches nothing here, and the object falls through to a record.
            const json::value* l = o.if_contains(list);
            if ((l != nullptr && (l->is_array() || l->is_null())) ||
                (l == nullptr && o.size() == 3 && list == "messages"))
                return {Layout::Page, list, record};
        }
    return {Layout::Record, {}, recordOf(o)};
}

Column makeColumn(std::string name, std::vector<std::string> keys, bool message) {
    Column c{std::move(name), std::move(keys), {}};
    // Only the top-level "value" of a message: a nested path that ends in "value" is looked up as
    // written.
    if (message && c.keys.size() == 1 && c.keys[0] == "value") c.alternatives = kMessageValue;
    // Identifiers and keys by their names: id, key and the members that end in _id or _key (and a
    // message's publisher, a thing's identifier).
    const std::string_view last = c.keys.empty() ? std::string_view(c.name) : std::string_view(c.keys.back());
    // The last key of the path decides, so "metadata.device_id" is kept whole as well as "id".
    c.whole = last == "id" || last == "key" || last.ends_with("_id") || last.ends_with("_key") ||
              (message && last == "publisher");
    // Limited to a message's own top-level members; a "time" inside metadata, or in another
    // record, stays an ordinary cell.
    c.time = message && c.keys.size() == 1 && (last == "time" || last == "update_time");
    c.whole = c.whole || c.time; // a time of fixed width, cut it would say nothing
    return c;
}

// --fields takes precedence over the record's defaults. The result is empty when neither applies,
// and ColumnPrinter::document then goes by events.
std::vector<Column> chosenColumns(const OutputFormat& f, const DocumentInfo& doc) {
    // Worked out for chosen fields too, so that --fields value on messages still gets the
    // alternatives and --fields time the time form.
    const bool message = doc.record == "senml message";
    std::vector<Column> columns;
    if (!f.fields.empty()) {
        for (const FieldPath& p : f.fields)
            columns.push_back(makeColumn(p.name, p.keys, message));
    } else if (const DefaultColumns* d = defaultsFor(doc.record); d != nullptr) {
        for (std::string_view c : d->columns)
            columns.push_back(makeColumn(std::string(c), {std::string(c)}, message));
    }
    return columns;
}

// The printer writes into text_, which add and batchDone clear and hand back; begin opens the one
// run that lasts as long as the object.
RecordLines::RecordLines(const OutputFormat& f, const json::Shape& record, bool colour, std::size_t width)
    : printer_(f.make(f, FormatOutput{text_, {}, colour, width})) {
    printer_->begin({record});
}

RecordLines::~RecordLines() = default;

// The view points into text_ and holds until the next add or batchDone. It is empty while the
// format holds the record back, so a caller must allow for that.
std::string_view RecordLines::add(const json::Body& body) {
    text_.clear();
    printer_->record(body);
    return text_;
}

// Returns what the printer held back for the records added since the last batch; more records may
// follow on the same run.
std::string_view RecordLines::batchDone() {
    text_.clear();
    printer_->batchDone();
    return text_;
}

// out_ is a copy, completed here because the row and line writers are given the format's kind, the
// columns and out_, but not the OutputFormat that holds these two flags.
ColumnPrinter::ColumnPrinter(const OutputFormat& f, const FormatOutput& out) : format_(f), out_(out) {
    out_.headers = f.headers;
    out_.csv_safe = f.csv_safe;
}

// Takes one of three ways: whole ndjson lines, rows of known columns read straight from the body,
// or events for a document with no shape or no columns.
void ColumnPrinter::document(const DocumentInfo& doc, const json::Body& body, const json::BodyView& view) {
    const OutputFormat& f = format_;
    // True for a scalar as well as for pages and lists, but it is used only where the view has a
    // shape, and a shape never yields a scalar.
    const bool list = doc.layout != Layout::Record;
    if (view.shape != nullptr && f.format == OutputKind::ndjson && f.fields.empty()) {
        // Whole entries: the printer's own compact form, a line each.
        return json::print_lines(body, view, list, out_.printer);
    }
    std::vector<Column> columns = chosenColumns(f, doc);
    if (view.shape != nullptr && !columns.empty()) {
        // Records with known columns: each entry's cells read straight from its fields.
        std::vector<json::CellPath> paths;
        paths.reserve(columns.size());
        for (const Column& c : columns)
            paths.push_back(c.path());
        // Room for a block of output and a few rows more: the text that is handed on in blocks is
        // not regrown to twice a block.
        constexpr std::size_t kRoom = std::size_t{64} << 10;
        // Reserves only when output is handed on in blocks, and not for a threshold above 64 MiB,
        // which would claim that much memory up front. A threshold of 1 MiB reserves 1,114,112
        // bytes.
        if (out_.printer.spill && out_.printer.spill_at <= (std::size_t{64} << 20))
            out_.out.reserve(out_.printer.spill_at + kRoom);
        auto w = makeRowWriter(f.format, columns, out_);
        json::rows(body, view, list, paths, *w);
        return w->finish();
    }
    auto w = makeEventWriter(f, doc, out_);
    json::walk(body, view, *w);
    w->finish();
}

// The shape is compared by address: a run of the same shape keeps its columns. The pointer is kept
// for record(), so the shape must outlive the run.
void ColumnPrinter::runColumns(const json::Shape& record) {
    if (record_ == &record) return;
    record_ = &record;
    columns_ = chosenColumns(format_, {Layout::Record, {}, record.what});
    paths_.clear();
    // Rebuilt from the new columns_ in the same order, since path i must supply the cell of column
    // i.
    for (const Column& c : columns_)
        paths_.push_back(c.path());
}

// Uses columns_, so runColumns has to go first, as begin does.
std::unique_ptr<RowWriter> ColumnPrinter::runRows(const RecordRun& run) {
    (void)run;
    return makeLineWriter(format_.format, columns_, out_);
}

void ColumnPrinter::begin(const RecordRun& run) {
    runColumns(run.record);
    // Whole-line ndjson needs no row writer; rows_ then stays null, which batchDone checks.
    whole_ = format_.format == OutputKind::ndjson && format_.fields.empty();
    if (!whole_) rows_ = runRows(run);
}

void ColumnPrinter::record(const json::Body& record) {
    // Needs begin to have set record_. The body is a single record, hence false for a list, here
    // and in the call below.
    if (whole_) return json::print_lines(record, {record_}, false, out_.printer);
    json::rows(record, {record_}, false, paths_, *rows_);
}

void ColumnPrinter::batchDone() {
    // The writer is kept after finish(), and end() comes through here again, so finish() must bear
    // being called once per batch and once more at the end.
    if (rows_) rows_->finish();
}

void ColumnPrinter::end() {
    batchDone();
}

// This factory and the two below build the same class; the kind in f is what makes the output
// ndjson, tsv or csv.
std::unique_ptr<Printer> makeNdjsonPrinter(const OutputFormat& f, const FormatOutput& out) {
    return std::make_unique<ColumnPrinter>(f, out);
}
std::unique_ptr<Printer> makeTsvPrinter(const OutputFormat& f, const FormatOutput& out) {
    return std::make_unique<ColumnPrinter>(f, out);
}
std::unique_ptr<Printer> makeCsvPrinter(const OutputFormat& f, const FormatOutput& out) {
    return std::make_unique<ColumnPrinter>(f, out);
}

// Called twice around a listing's entries, it places the counters so that the keys come out sorted
// with the list among them. The result says whether the list itself is to be written now: false
// after it, and false before it when it is empty and such a list is left out.
bool listingCounters(const RecordRun& run, bool before,
                     const std::function<void(std::string_view key, std::uint64_t number)>& counter) {
    std::array<std::string_view, 4> keys{run.list_key, "limit", "offset", "total"};
    std::ranges::sort(keys);
    const auto list = std::ranges::find(keys, run.list_key);
    // With "things" the sorted keys are limit, offset, things, total: limit and offset go before
    // the list, total after it. With "channels" the three come after. Limit and total both give
    // the count, so 250 entries from offset 10 read limit 250, offset 10, total 250.
    for (auto k = before ? keys.begin() : list + 1; k != (before ? list : keys.end()); ++k)
        counter(*k, *k == "offset" ? run.offset : run.count);
    return before && !(run.count == 0 && run.empty_left_out);
}

} // namespace qv::cli
