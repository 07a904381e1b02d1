#include "pkg/http/trace.h"

#include "pkg/text/text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <unistd.h>

namespace qv::http {

namespace {

using Clock = std::chrono::steady_clock;

// The progress line is redrawn at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr std::string_view kErase = "\r\x1b[K";

int progress_trampoline(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
    auto u = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
    auto* w = static_cast<Watch*>(self);
    if (w->progress_shown()) w->on_progress(u(dltotal), u(dlnow), u(ultotal), u(ulnow));
    return w->call_next(u(dlnow), u(ulnow)); // the progress line never aborts the transfer
}

int debug_trampoline(CURL*, curl_infotype type, char* data, size_t size, void* self) {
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
    s.progress = isatty(s.fd) == 1;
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

Watch::Watch(void* curl, const Request& req, const WatchSettings& settings)
    : curl_(curl), req_(req), settings_(settings), start_(Clock::now()) {
    CURL* c = static_cast<CURL*>(curl_);
    if (settings_.progress) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_trampoline);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (settings_.trace == WatchSettings::Trace::Headers) {
        // The request headers as libcurl really sent them; with a debug function set, libcurl
        // prints nothing itself.
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, debug_trampoline);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }
}

void Watch::chain_progress(int (*next)(void*, std::uint64_t, std::uint64_t), void* data) {
    next_ = next;
    next_data_ = data;
    CURL* c = static_cast<CURL*>(curl_);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_trampoline);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

Watch::~Watch() {
    erase();
}

void Watch::emit(const std::string& text) const {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(settings_.fd, p, left);
        if (n <= 0) return; // the trace never fails an exchange
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Watch::erase() {
    if (!drawn_) return;
    drawn_ = false;
    emit(std::string(kErase));
}

void Watch::on_progress(std::uint64_t dltotal, std::uint64_t dlnow, std::uint64_t ultotal,
                        std::uint64_t ulnow) {
    if (finished_) return;
    const std::uint64_t big = settings_.progress_from;
    bool sending = ultotal > big && ulnow < ultotal;
    bool receiving = dltotal > big || dlnow > big;
    if (!sending && !receiving) return;
    auto now = Clock::now();
    // The first line appears at once, later ones at most every kRedraw.
    if (drawn_ && now - last_draw_ < kRedraw) return;
    last_draw_ = now;
    std::uint64_t done = sending ? ulnow : dlnow, total = sending ? ultotal : dltotal;
    double secs = std::chrono::duration<double>(now - start_).count();
    std::string line = std::string(kErase) + (sending ? "sending " : "receiving ") + human_size(double(done));
    if (total > 0) line += " of " + human_size(double(total));
    if (secs > 0) line += ", " + human_size(double(done) / secs) + "/s";
    emit(line);
    drawn_ = true;
}

void Watch::on_header_out(std::string_view block) {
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
