#include "cli/console.h"

#include "pkg/text/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qv::cli {

namespace {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlue = "\x1b[34m";
// Output is written in large blocks, never line by line: a listing of any size goes out in writes
// of about this size, so that neither a terminal nor memory sees it whole. Coloured output goes to a
// terminal, which shows one block while the next is formatted: a smaller block lets it start
// sooner, but each write into a pseudo-terminal costs a wake-up of its reader (measured, 256 KiB
// went faster than both 64 KiB and 1 MiB).
constexpr std::size_t kFlushAt = std::size_t{1} << 20;
constexpr std::size_t kTerminalFlushAt = std::size_t{256} << 10;

} // namespace

std::size_t Console::flush_at() const {
    return colour_ ? kTerminalFlushAt : kFlushAt;
}

bool Console::detect_colour() {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0') return false;
    return isatty(STDOUT_FILENO) == 1;
}

void Console::piece(std::string_view sgr, std::string_view text) {
    if (colour_) buf_ += sgr;
    buf_ += text;
    if (colour_) buf_ += kReset;
}

json::Output Console::output() {
    return {buf_, flush_at(), [this](std::string&) { flush(); }};
}

bool Console::json_block(const json::RawJson& v) {
    auto body = json::body_of(v.text());
    if (!body) {
        logError(body.error());
        return false;
    }
    if (!format_.plain()) {
        // Where its entries are, from what it holds.
        auto doc = json::parse(v.text());
        if (!doc) {
            logError(doc.error());
            return false;
        }
        formatted(documentInfo(*doc), *body, {});
        return true;
    }
    logPrintable({std::move(*body), {}});
    return true;
}

void Console::entry_done() {
    if (buf_.size() >= flush_at()) flush();
}

std::unique_ptr<Printer> Console::printer() {
    return format_.make(format_,
                        FormatOutput{buf_, [this] { entry_done(); }, colour_, streams_.width(), output()});
}

void Console::formatted(const DocumentInfo& doc, const json::Body& body, const json::BodyView& view) {
    printer()->document(doc, body, view);
    entry_done();
}

void Console::logPrintable(const json::Printable& p) {
    if (!format_.plain()) {
        if (p.view.shape != nullptr) return formatted(documentInfo(p.view), p.body, p.view);
        // A document: where its entries are, from what it holds.
        auto v = json::parse(p.body.text());
        if (!v) return logError(v.error());
        return formatted(documentInfo(*v), p.body, p.view);
    }
    buf_ += '\n';
    json::print(p.body, p.view, output(), {.colour = colour_});
    buf_ += "\n\n";
    if (buf_.size() >= flush_at()) flush();
}

void Console::logDocument(const std::function<void(json::Printer&)>& write) {
    if (!format_.plain()) {
        // A document put together from pieces: taken whole in its compact form, then laid out.
        std::string text;
        {
            json::Printer p({text}, {.colour = false, .spacing = json::Spacing::Compact});
            write(p);
        }
        auto v = json::parse(text);
        if (!v) return logError(v.error());
        auto body = json::body_of(text);
        if (!body) return logError(body.error());
        return formatted(documentInfo(*v), *body, {});
    }
    logJsonDocument(write);
}

void Console::logJsonDocument(const std::function<void(json::Printer&)>& write) {
    buf_ += '\n';
    {
        json::Printer p(output(), {.colour = colour_});
        write(p);
    }
    buf_ += "\n\n";
    if (buf_.size() >= flush_at()) flush();
}

void Console::logJSON(const std::vector<json::RawJson>& values) {
    for (const auto& v : values)
        if (!json_block(v)) return;
}

void Console::logUsage(std::string_view u) {
    failed_ = true;
    if (dataOnly()) {
        err_ += "usage: " + std::string(u) + "\n";
        return;
    }
    std::string text = "\nusage: ";
    text += u;
    text += "\n\n";
    piece(kYellow, text);
}

void Console::logError(const Error& err) {
    failed_ = true;
    if (dataOnly()) {
        err_ += text::visible(err.text()) + "\n";
    } else {
        buf_ += '\n';
        piece(kRed, text::visible(err.text()));
        buf_ += "\n\n";
    }
    if (!err.reason().empty()) err_ += "service: " + text::visible(err.reason()) + "\n";
    hint(err.cause());
}

void Console::hint(const errors::Cause& cause) {
    if (!hinter_ || cause.kind == errors::Kind::None) return;
    if (std::string h = hinter_(cause); !h.empty()) err_ += "hint: " + text::visible(h) + "\n";
}

void Console::logOK() {
    if (dataOnly()) return;
    buf_ += '\n';
    piece(kBlue, "ok");
    buf_ += "\n\n";
}

// "created: " and the value on a line of its own between blank lines, in one blue piece: the format
// stays exactly so, because scripts take the token and new identifiers from it (sed 's/^created: //').
void Console::logCreated(std::string_view e, std::string_view member) {
    if (dataOnly()) {
        // A record of one member: its column is named after the member, whatever the record.
        std::string doc = "{";
        json::write_string(doc, member);
        doc += ':';
        json::write_string(doc, e);
        doc += '}';
        auto body = json::body_of(doc);
        if (!body) return logError(body.error());
        if (format_.plain()) return logPrintable({std::move(*body), {}});
        return formatted({Layout::Record, {}, {}}, *body, {});
    }
    std::string text = "\ncreated: ";
    text += text::visible(e);
    text += "\n\n";
    piece(kBlue, text);
}

void Console::logData(std::string_view text) {
    buf_ += text;
    if (buf_.size() >= flush_at()) flush();
}

void Console::progress(std::string_view line) {
    if (!streams_.err_terminal()) return;
    flush();
    flush_err();
    // Back to the line's start, the text, the rest of the line cleared.
    streams_.err("\r" + text::visible(line) + "\x1b[K");
    progress_ = true;
}

void Console::progressDone() {
    if (!progress_) return;
    progress_ = false;
    streams_.err("\r\x1b[K");
}

void Console::logLine(std::string_view line) {
    buf_ += line;
    buf_ += '\n';
    flush();
}

void Console::logWarning(std::string_view what) {
    progressDone();
    flush();
    flush_err();
    streams_.err("warning: " + text::visible(what) + "\n");
}

void Console::logStatus(std::string_view line) {
    progressDone();
    flush();
    flush_err();
    streams_.err(text::visible(line) + "\n");
}

void Console::statusLine(std::string_view text) {
    streams_.err("\r" + text::visible(text) + "\x1b[K");
    status_shown_ = true;
}

void Console::statusDone() {
    if (status_shown_) streams_.err("\r\x1b[K");
    status_shown_ = false;
}

void Console::note(std::string_view line) {
    err_ += text::visible(line);
    err_ += '\n';
}

namespace {

// Writes everything; the errno of a failed write, or 0.
int writeAll(int fd, std::string_view s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

int StdStreams::out(std::string_view data) {
    return writeAll(STDOUT_FILENO, data);
}

int StdStreams::err(std::string_view data) {
    return writeAll(STDERR_FILENO, data);
}

bool StdStreams::err_terminal() const {
    return isatty(STDERR_FILENO) == 1;
}

std::size_t StdStreams::width() const {
    if (isatty(STDOUT_FILENO) != 1) return 0;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void Console::flush() {
    // A progress line goes before the output that would follow it on a terminal.
    if (!buf_.empty()) progressDone();
    // After a failure nothing more is written.
    if (write_errno_ == 0 && !buf_.empty()) write_errno_ = streams_.out(buf_);
    buf_.clear();
}

void Console::flush_err() {
    if (!err_.empty()) progressDone();
    // Like standard output: a failed write is not reported.
    if (!err_.empty()) streams_.err(err_);
    err_.clear();
}

} // namespace qv::cli
