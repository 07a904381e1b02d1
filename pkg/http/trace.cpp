#include "pkg/http/trace.h"

#include "pkg/text/text.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <unistd.h>

namespace qv::http {

namespace {

using Clock = std::chrono::steady_clock;

// The progress line is redrawn at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(200);
// Back to the first column, then clear to the end of the line, so that a shorter line leaves no
// tail of a longer one.
constexpr std::string_view kErase = "\r\x1b[K";

// While a progress line is shown, SIGINT and SIGTERM erase it before they end the program as they
// would have: the handler writes the erasing sequence, puts the default disposition back and raises
// the signal again. Only a signal whose disposition is the default is taken, and only while the line
// is shown. A handler can reach nothing but static storage: the descriptor of the shown line (-1:
// none) and the dispositions to give back.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
volatile std::sig_atomic_t g_shown_fd = -1;
struct sigaction g_saved[std::size(kStopSignals)];
bool g_taken[std::size(kStopSignals)] = {};

void erase_then_reraise(int sig) {
    const int fd = g_shown_fd;
    if (fd >= 0) {
        ssize_t n = ::write(fd, kErase.data(), kErase.size());
        (void)n; // nothing more can be done about a terminal that cannot be written to
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig); // delivered, with the default action, once this handler returns
}

void take_stop_signals(int fd) {
    g_shown_fd = fd;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        struct sigaction now {};
        if (::sigaction(kStopSignals[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL ||
            (now.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction mine {};
        mine.sa_handler = erase_then_reraise;
        sigemptyset(&mine.sa_mask);
        for (int other : kStopSignals)
            sigaddset(&mine.sa_mask, other);
        g_taken[i] = ::sigaction(kStopSignals[i], &mine, &g_saved[i]) == 0;
    }
}

void give_back_stop_signals() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        if (g_taken[i]) {
            ::sigaction(kStopSignals[i], &g_saved[i], nullptr);
            g_taken[i] = false;
        }
    g_shown_fd = -1;
}

std::string whole_seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

int progress_trampoline(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
    // libcurl's counters are signed; a negative one becomes 0 here instead of a huge unsigned
    // number.
    auto u = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
    auto* w = static_cast<Watch*>(self);
    // chain_progress installs this callback even when no progress line is wanted, hence the test.
    if (w->progress_shown()) w->on_progress(u(dltotal), u(dlnow), u(ultotal), u(ulnow));
    return w->call_next(u(dlnow), u(ulnow)); // the progress line never aborts the transfer
}

int debug_trampoline(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    // Of all that libcurl reports here, only outgoing header blocks are kept. The data has no
    // terminating zero, so its size goes with it.
    if (type == CURLINFO_HEADER_OUT) static_cast<Watch*>(self)->on_header_out(std::string_view(data, size));
    return 0;
}

std::string milliseconds(Clock::duration d) {
    double ms = std::chrono::duration<double, std::milli>(d).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
    return buf;
}

std::string bytes(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

} // namespace

WatchSettings WatchSettings::from_environment() {
    WatchSettings s;
    const char* debug = std::getenv("QUORVANE_DEBUG");
    if (debug != nullptr && *debug != '\0')
        s.trace = std::string_view(debug) == "headers" ? Trace::Headers : Trace::Lines;
    const char* term = std::getenv("TERM");
    s.progress = isatty(s.fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
    return s;
}

std::string trace_header(std::string_view name, std::string_view value) {
    static constexpr std::string_view kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                                   "Set-Cookie"};
    static constexpr std::string_view kURLs[] = {"Location", "Content-Location", "Referer"};
    bool secret = std::any_of(std::begin(kSecret), std::end(kSecret),
                              [&](std::string_view s) { return text::iequals(s, name); });
    bool url = std::any_of(std::begin(kURLs), std::end(kURLs),
                           [&](std::string_view s) { return text::iequals(s, name); });
    return std::string(name) + ": " +
           (secret ? std::string("[redacted]")
            : url  ? text::redact_url(value)
                   : std::string(value));
}

std::string human_size(double n) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t u = 0;
    // Stops at the last unit, so larger sizes just get more digits in TiB. 1536 is divided once
    // and gives "1.5 KiB".
    while (n >= 1024 && u + 1 < std::size(kUnits)) {
        n /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%.0f %s", n, kUnits[u]);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[u]);
    return buf;
}

// The request is held by reference and read again in finish, so it must outlive this object.
// Durations and rates count from here.
Watch::Watch(void* curl, const Request& req, const WatchSettings& settings)
    : curl_(curl), req_(req), settings_(settings), start_(Clock::now()) {
    CURL* c = static_cast<CURL*>(curl_);
    if (settings_.progress) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_trampoline);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        // libcurl calls the progress function only once NOPROGRESS is 0.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (settings_.trace == WatchSettings::Trace::Headers) {
        // The request headers as libcurl really sent them; with a debug function set, libcurl
        // prints nothing itself.
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, debug_trampoline);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, this);
        // The debug function is called only in verbose mode.
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }
}

void Watch::chain_progress(int (*next)(void*, std::uint64_t, std::uint64_t), void* data) {
    next_ = next;
    next_data_ = data;
    CURL* c = static_cast<CURL*>(curl_);
    // Set again because the constructor does so only when the progress line is on; repeating it is
    // harmless.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_trampoline);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

Watch::~Watch() {
    // Covers an exchange left without finish; after finish there is nothing drawn and this writes
    // nothing.
    erase();
}

void Watch::emit(const std::string& text) const {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the text, so the loop goes on with the rest.
        ssize_t n = ::write(settings_.fd, p, left);
        if (n <= 0) return; // the trace never fails an exchange
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Watch::draw(const std::string& text) {
    if (!drawn_) take_stop_signals(settings_.fd);
    emit(std::string(kErase) + text);
    drawn_ = true;
}

void Watch::erase() {
    if (!drawn_) return;
    drawn_ = false;
    emit(std::string(kErase));
    give_back_stop_signals();
}

void Watch::on_progress(std::uint64_t dltotal, std::uint64_t dlnow, std::uint64_t ultotal,
                        std::uint64_t ulnow) {
    if (finished_) return;
    const auto now = Clock::now();
    if (now - start_ < settings_.show_after) return;
    // The body goes out first; once it is out (or when there is none) the service is waited for
    // until the first byte of the answer's body comes in. "Out" is handed to the kernel: the last
    // few megabytes of a body may still sit in the socket's buffer while the wait is shown.
    const Phase phase = ultotal > 0 && ulnow < ultotal ? Phase::Sending
                        : dlnow == 0                   ? Phase::Waiting
                                                       : Phase::Receiving;
    const std::uint64_t moved = phase == Phase::Sending ? ulnow : dlnow;
    if (!drawn_ || phase != phase_) {
        phase_ = phase;
        phase_start_ = now;
        phase_bytes_ = moved;
    } else if (now - last_draw_ < kRedraw) {
        return; // the first line of a phase appears at once, later ones at most every kRedraw
    }
    last_draw_ = now;
    std::string line;
    if (phase == Phase::Waiting) {
        line = "waiting for the service, " + whole_seconds(now - start_);
    } else {
        const std::uint64_t total = phase == Phase::Sending ? ultotal : dltotal;
        line = (phase == Phase::Sending ? "sending " : "receiving ") + human_size(double(moved));
        if (total > 0) line += " of " + human_size(double(total));
        const double secs = std::chrono::duration<double>(now - phase_start_).count();
        if (secs > 0 && moved > phase_bytes_)
            line += ", " + human_size(double(moved - phase_bytes_) / secs) + "/s";
    }
    draw(line);
}

void Watch::on_header_out(std::string_view block) {
    // Copied, because finish reads it after the callback has returned. A later request of the same
    // transfer, as after a redirect, replaces it.
    header_out_ = std::string(block);
}

void Watch::finish(const Response& resp, int curl_code) {
    erase();
    finished_ = true;
    if (settings_.trace == WatchSettings::Trace::Off) return;
    CURL* c = static_cast<CURL*>(curl_);
    curl_off_t received = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &received);
    std::uint64_t sent = req_.has_body ? req_.body.size() : 0;

    std::string line = "debug: " + req_.method + " " + text::visible(text::redact_url(req_.url)) + " ";
    if (curl_code == CURLE_OK)
        line += text::visible(resp.status_line());
    else
        line += std::string("failed (") + curl_easy_strerror(static_cast<CURLcode>(curl_code)) + ")";
    line += ", " + milliseconds(Clock::now() - start_) + ", request body " + bytes(sent) +
            ", response body " + bytes(received > 0 ? static_cast<std::uint64_t>(received) : 0) + "\n";

    if (settings_.trace == WatchSettings::Trace::Headers) {
        // The request block: its first line (method, target, version), then one header a line.
        std::string_view rest = header_out_;
        bool first = true;
        while (!rest.empty()) {
            auto eol = rest.find('\n');
            std::string_view l = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (l.empty()) continue;
            auto colon = l.find(':');
            if (first || colon == std::string_view::npos) {
                line += "debug: > " + text::visible(l) + "\n";
            } else {
                std::string_view v = l.substr(colon + 1);
                while (!v.empty() && v.front() == ' ')
                    v.remove_prefix(1);
                line += "debug: > " + text::visible(trace_header(l.substr(0, colon), v)) + "\n";
            }
            first = false;
        }
        if (curl_code == CURLE_OK) {
            line += "debug: < " + text::visible(resp.status_line()) + "\n";
            for (const auto& [name, value] : resp.headers)
                line += "debug: < " + text::visible(trace_header(name, value)) + "\n";
        }
    }
    emit(line);
}

} // namespace qv::http
