// Console output: every outcome of a command is one block on standard output, surrounded by empty
// lines and coloured by its kind when standard output is a terminal.
#pragma once

#include "cli/format.h"
#include "pkg/errors/errors.h"
#include "pkg/json/body.h"
#include "pkg/json/json.h"
#include "pkg/json/print.h"
#include "pkg/json/raw.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

// Where a run's output goes: standard output and standard error, and whether output is coloured.
// main() hands in the process's descriptors (StdStreams); a test hands in buffers.
class Streams {
  public:
    virtual ~Streams() = default;
    // The colour switch, fixed before the first output.
    virtual bool colour() const = 0;
    // Writes all of `data` to standard output: 0, or the errno of the write that failed.
    virtual int out(std::string_view data) = 0;
    // Writes all of `data` to standard error: 0, or the errno of the write that failed.
    virtual int err(std::string_view data) = 0;
    // The width of the terminal that standard output is, in columns; 0 when it is none.
    virtual std::size_t width() const { return 0; }
    // Whether standard error is a terminal (where a progress line may show).
    virtual bool err_terminal() const { return false; }
};

// The process's standard output and standard error (descriptors 1 and 2).
class StdStreams final : public Streams {
  public:
    explicit StdStreams(bool colour) : colour_(colour) {}
    bool colour() const override { return colour_; }
    int out(std::string_view data) override;
    int err(std::string_view data) override;
    std::size_t width() const override;
    bool err_terminal() const override;

  private:
    bool colour_;
};

class Console {
  public:
    explicit Console(Streams& streams) : streams_(streams), colour_(streams.colour()) {}
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console() {
        flush();
        flush_err();
    }

    // Colour is on when standard output is a terminal, TERM is not "dumb" and NO_COLOR is unset or empty.
    static bool detect_colour();

    // The format of the documents that logJSON prints (-F, --fields); the default until set.
    void setFormat(OutputFormat f) { format_ = std::move(f); }
    const OutputFormat& format() const { return format_; }
    // The chosen format's printer, writing to standard output through this console (a listing read
    // page by page prints through it).
    std::unique_ptr<Printer> printer();
    // The terminal's width in columns (0: standard output is not a terminal).
    std::size_t width() const { return streams_.width(); }

    void logJSON(const std::vector<json::RawJson>& values);
    // A result printed from the body it came in.
    void logPrintable(const json::Printable& p);
    // A document that `write` puts together through the printer, printed as one block.
    void logDocument(const std::function<void(json::Printer&)>& write);
    // The same, printed as JSON whatever the format (what `write` puts together is already laid
    // out as the format asked: a listing of chosen members).
    void logJsonDocument(const std::function<void(json::Printer&)>& write);
    void logUsage(std::string_view u);
    // The error's text; the service's explanation, when the error carries one, goes to standard
    // error as one line "service: <text>", and a hint (hint()) after it.
    void logError(const Error& err);
    // "ok"; with -F given, nothing (the exit status says it).
    void logOK();
    // "created: " and the new identifier; with -F given, a record of one member, `member` ("id",
    // or "token" for a token), in the format.
    void logCreated(std::string_view e, std::string_view member = "id");
    // Text of a document laid out piece by piece (lines of a listing's entries), written in blocks
    // like every document.
    void logData(std::string_view text);
    // A progress line on standard error when it is a terminal ("fetched N of TOTAL things"),
    // rewritten in place; erased before anything else is written, and by progressDone().
    void progress(std::string_view line);
    void progressDone();
    bool showsProgress() const { return streams_.err_terminal(); }
    // One line of a stream (no empty lines around it), written at once with what came before it.
    void logLine(std::string_view line);
    // "warning: " and the text on standard error at once, after what standard output has pending.
    void logWarning(std::string_view text);
    // A line for a person on standard error at once, left standing (see showsProgress()).
    void logStatus(std::string_view line);
    // Error and usage lines go to standard error, one line each (the commands whose standard output
    // carries only their data).
    void diagnosticsOnStderr() { diagnostics_on_stderr_ = true; }
    // A line of status on standard error that the next one replaces (drawn at the start of the line,
    // the rest of it cleared); statusDone() erases it. For a terminal only: the caller decides.
    void statusLine(std::string_view text);
    void statusDone();
    // A line on standard error, written after the output it belongs to; text from outside shows
    // as visible text.
    void note(std::string_view line);
    // Where hints come from: the text for a known cause, or "" (unset: no hints).
    using Hinter = std::function<std::string(const errors::Cause&)>;
    void set_hinter(Hinter h) { hinter_ = std::move(h); }
    // "hint: <text>" on standard error, when the cause has one. logError gives the hint of the
    // error's cause itself.
    void hint(const errors::Cause& cause);

    // True once an error or usage block was printed: the run then ends with status 1.
    bool failed() const { return failed_; }
    bool colour() const { return colour_; }
    // How much output is gathered before it is written.
    std::size_t flush_at() const;
    // What was printed and not yet written, to standard output and to standard error.
    const std::string& pending() const { return buf_; }
    const std::string& pending_err() const { return err_; }
    // Writes the buffered output to standard output. After a failed write nothing more is written;
    // write_errno() then says why (0: no failure).
    void flush();
    int write_errno() const { return write_errno_; }
    // Writes the buffered lines for standard error (after the output they belong to).
    void flush_err();

  private:
    void piece(std::string_view sgr, std::string_view text);
    // Whether a JSON block could be printed (a value nested too deeply cannot: its error is
    // printed in its place).
    bool json_block(const json::RawJson& v);
    json::Output output();
    // A document in the chosen format (its printer).
    void formatted(const DocumentInfo& doc, const json::Body& body, const json::BodyView& view);
    // With -F given (or for a command whose standard output is its summary alone), diagnostics
    // (error and usage lines) go to standard error, one line each.
    bool dataOnly() const { return format_.given || diagnostics_on_stderr_; }
    void entry_done();

    Streams& streams_;
    bool colour_;
    bool diagnostics_on_stderr_ = false;
    bool status_shown_ = false;
    bool failed_ = false;
    int write_errno_ = 0;
    std::string buf_;
    std::string err_;
    bool progress_ = false; // a progress line stands on standard error
    OutputFormat format_;
    Hinter hinter_;
};

} // namespace qv::cli
