// json's printer, for what the console does not print itself: a document with chosen members (the
// printer's walk of it, each entry's chosen members in their order), a stream's records with
// chosen members (a compact line each, coloured like the default lines), and a listing read page
// by page (its document, written from the spool once its counters are known).
#include "cli/format_rows.h"

#include <algorithm>
#include <array>
#include <optional>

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

// Each entry's chosen members, into the listing's document.
class ChosenRows final : public json::Rows {
  public:
    ChosenRows(json::Printer& p, const std::vector<Column>& c) : printer_(p), columns_(c) {}
    void row(std::span<const json::Cell> cells) override { printChosen(printer_, columns_, cells); }

  private:
    json::Printer& printer_;
    const std::vector<Column>& columns_;
};

class JsonPrinter final : public Printer {
  public:
    JsonPrinter(const OutputFormat& f, const FormatOutput& out) : format_(f), out_(out) {}

    void document(const DocumentInfo& doc, const json::Body& body, const json::BodyView& view) override {
        auto w = makeEventWriter(format_, doc, out_);
        json::walk(body, view, *w);
        w->finish();
    }

    ListingPass listing() const override { return ListingPass::AfterAll; }

    void begin(const RecordRun& run) override {
        record_ = &run.record;
        columns_ = chosenColumns(format_, {Layout::Record, {}, run.record.what});
        for (const Column& c : columns_)
            paths_.push_back(c.path());
        if (run.list_key.empty()) {
            lines_ = std::make_unique<JsonLineWriter>(columns_, out_);
            return;
        }
        // The listing's members sorted by key, as every object prints: those before its list now,
        // the others at the end.
        run_.emplace(run);
        out_.out += '\n';
        pretty_ = std::make_unique<json::Printer>(out_.printer, json::Style{.colour = out_.colour});
        pretty_->begin_object();
        members(true);
        if (format_.fields.empty()) return;
        chosen_ = std::make_unique<ChosenRows>(*pretty_, columns_);
    }

    void record(const json::Body& record) override {
        if (lines_) return json::rows(record, {record_}, false, paths_, *lines_);
        if (chosen_) return json::rows(record, {record_}, false, paths_, *chosen_);
        pretty_->value(record, {record_});
    }

    void end() override {
        if (!pretty_) return;
        if (list_shown_) pretty_->end();
        members(false);
        pretty_->end();
        chosen_.reset();
        pretty_.reset(); // the text is whole once the printer is gone
        out_.out += "\n\n";
        if (out_.entry_done) out_.entry_done();
    }

  private:
    // The counters before the list and the list's opening, or the counters after it.
    void members(bool before) {
        const bool opens = listingCounters(*run_, before, [&](std::string_view key, std::uint64_t n) {
            pretty_->key(key);
            pretty_->number(n);
        });
        if (!opens) return;
        pretty_->key(run_->list_key);
        pretty_->begin_array();
        list_shown_ = true;
    }

    OutputFormat format_;
    FormatOutput out_;
    const json::Shape* record_ = nullptr;
    std::vector<Column> columns_;
    std::vector<json::CellPath> paths_;
    std::unique_ptr<JsonLineWriter> lines_; // a stream's
    // A listing's: its run, its members in order, its document's printer.
    std::optional<RecordRun> run_;
    std::unique_ptr<json::Printer> pretty_;
    std::unique_ptr<ChosenRows> chosen_;
    bool list_shown_ = false;
};

} // namespace

std::unique_ptr<Printer> makeJsonPrinter(const OutputFormat& f, const FormatOutput& out) {
    return std::make_unique<JsonPrinter>(f, out);
}

} // namespace qv::cli
