#include "pkg/http/client.h"

#include "pkg/http/easy.h"
#include "pkg/http/trace.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <iterator>
#include <new>
#include <utility>

namespace qv::http {

using text::iequals;
using text::redact_url;

namespace {

// The receive buffer libcurl reads into (its largest: 512 KiB).
constexpr long kReceiveBuffer = 512L * 1024;
// What libcurl accepts of a response head: one header line, and all of them together.
constexpr std::uint64_t kMaxHeaderLine = 100 * 1024, kMaxHeaders = 300 * 1024;

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// The state of one transfer: the response being received (a redirect hop starts a new one), what
// of its body came so far and the limits it is held to.
struct Transfer {
    Response* resp;
    BodySink* body = nullptr;   // the caller's, when it takes the body itself
    std::uint64_t received = 0; // bytes of the body so far, after decompression
    CURL* curl = nullptr;
    const Limits* limits = nullptr;
    bool want_body = true;
    const Request* req = nullptr;
    // Why the transfer was stopped from a callback (empty: it was not).
    std::string stopped;
    bool body_skipped = false; // stopped on purpose: the caller does not need the body
    // With want_body false, a refusal's body is read up to this many bytes (0: not at all); one
    // that is longer is cut there (peek_cut).
    std::size_t peek = 0;
    bool peek_cut = false;
    // The idle clock: the last time a byte moved either way.
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    curl_off_t last_total = -1;
    // The request body still goes out with the next hop of a redirect: until a 301, 302 or 303
    // turns the request into a GET.
    bool body_in_flight = false;
    bool headers_done = false; // the final response's header block is in
};

std::string seconds_text(std::chrono::milliseconds ms) {
    auto n = ms.count();
    std::string s = std::to_string(n / 1000);
    if (n % 1000 != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(n % 1000));
        std::string f = frac;
        while (f.back() == '0')
            f.pop_back();
        s += f;
    }
    return s + " s";
}

bool is_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && url[scheme.size()] == ':' &&
           iequals(url.substr(0, scheme.size()), scheme);
}

// A redirect from https to http is refused before libcurl follows it: it would carry the request,
// its body and credentials, in clear text.
bool downgrade(CURL* c, std::string_view location) {
    const char* current = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &current);
    return current != nullptr && is_scheme(current, "https") && is_scheme(location, "http");
}

// The origin of an absolute URL: scheme, host and port (the scheme's default when none is given);
// empty when the URL does not parse. Compared without regard to case.
std::string origin_of(CURLU* u) {
    std::string out;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* piece = nullptr;
        if (curl_url_get(u, part, &piece, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
        out += piece;
        out += '|';
        curl_free(piece);
    }
    return out;
}

// Where a redirect leads: the Location resolved against the URL of the request, and whether that is
// another origin than the request's. Empty text when either does not parse (libcurl then reports it).
struct Target {
    std::string url;
    bool elsewhere = false;
};

Target redirect_target(std::string_view from, std::string_view location) {
    Target t;
    CURLU* u = curl_url();
    if (u == nullptr) return t;
    const std::string base(from), loc(location);
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
        const std::string here = origin_of(u);
        if (curl_url_set(u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            char* full = nullptr;
            if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
                t.url = full;
                curl_free(full);
            }
            const std::string there = origin_of(u);
            t.elsewhere = here.empty() || !iequals(there, here);
        }
    }
    curl_url_cleanup(u);
    return t;
}

// The blank line that ends the headers of the final response: not an interim 1xx, and not a
// redirect that is about to be followed.
bool ends_final_headers(std::string_view line, const Response& r) {
    return detail::trim(line).empty() && r.status >= 200 &&
           !(r.status >= 300 && r.status < 400 && r.header("Location"));
}

// A final status that the request named neither as expected nor as also expected (none named:
// nothing is a refusal).
bool refused(const Request& q, long status) {
    return q.expected != 0 && status != q.expected && status != q.also_expected;
}

// The blank line after the final response's headers: what the rest of the exchange reads. False
// stops the transfer here (the operation needs no body).
bool on_headers_done(Transfer& transfer) {
    const Response& r = *transfer.resp;
    const Request& q = *transfer.req;
    transfer.headers_done = true;
    if (transfer.body != nullptr && refused(q, r.status)) {
        // A refusal: its body is the service's explanation, not the result the caller's sink
        // reads, so it is kept in the response (under the same size cap).
        transfer.body = nullptr;
        return true;
    }
    if (transfer.want_body) return true;
    // The operation needs nothing more, unless the status refuses the request and the caller
    // wants the explanation.
    if (q.refusal_body > 0 && refused(q, r.status)) {
        const std::uint64_t cap = transfer.limits->max_body;
        transfer.peek = cap != 0 && cap < q.refusal_body ? static_cast<std::size_t>(cap) : q.refusal_body;
        return true;
    }
    transfer.body_skipped = true;
    return false;
}

// A status line: a new response (after a redirect or an interim 1xx) begins.
void start_response(Response& r, std::string_view line) {
    r.headers.clear();
    r.reason.clear();
    r.status = 0;
    std::string_view rest = detail::trim(line);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return;
    rest.remove_prefix(sp + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::from_chars(code.data(), code.data() + code.size(), r.status);
    if (sp2 != std::string_view::npos) r.reason = std::string(detail::trim(rest.substr(sp2 + 1)));
}

// The Location of a redirect that libcurl is about to follow. False stops the transfer: the
// redirect leads from https to http, or would carry the request body to another origin.
bool may_follow(Transfer& transfer, std::string_view location) {
    const long status = transfer.resp->status;
    const Request& q = *transfer.req;
    if (downgrade(transfer.curl, location)) {
        transfer.stopped = "refusing to follow a redirect from https to http (" + redact_url(location) + ")";
        return false;
    }
    // 301, 302 and 303 turn a POST into a GET without body; every other redirect repeats the
    // request, body and all (see CURLOPT_POSTREDIR in set_method). A body goes to the origin it
    // was meant for, or nowhere.
    if (q.method == "POST" && (status == 301 || status == 302 || status == 303)) {
        transfer.body_in_flight = false;
        return true;
    }
    if (!transfer.body_in_flight) return true;
    const char* current = nullptr;
    curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &current);
    Target t = redirect_target(current != nullptr ? current : q.url, location);
    if (!t.elsewhere) return true;
    transfer.stopped = "refusing to send the request body to another origin on a " + std::to_string(status) +
                       " redirect (" + redact_url(t.url.empty() ? std::string(location) : t.url) + ")";
    return false;
}

// Reserves for the body up front what Content-Length announces (bounded by the cap, so a lying
// header costs little).
void reserve_body(Transfer& transfer, std::string_view length) {
    std::uint64_t len = 0;
    auto res = std::from_chars(length.data(), length.data() + length.size(), len);
    const std::uint64_t cap =
        transfer.limits->max_body != 0 ? transfer.limits->max_body : std::uint64_t{1} << 30;
    if (res.ec != std::errc{} || len > cap) return;
    if (transfer.body != nullptr)
        transfer.body->expect(len);
    else
        transfer.resp->body.reserve(len);
}

// One line of a response head: a status line, a header, or the blank line that ends the head.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    Response& r = *transfer->resp;
    if (ends_final_headers(line, r)) return on_headers_done(*transfer) ? line.size() : 0;
    if (line.starts_with("HTTP/")) {
        start_response(r, line);
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string_view name = line.substr(0, colon);
    const std::string_view val = detail::trim(line.substr(colon + 1));
    r.headers.emplace_back(std::string(name), std::string(val));
    if (iequals(name, "Location") && r.status >= 300 && r.status < 400 && !may_follow(*transfer, val))
        return 0;
    if (iequals(name, "Content-Length") && transfer->want_body) reserve_body(*transfer, val);
    return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string& body = transfer->resp->body;
    const std::uint64_t cap = transfer->limits->max_body;
    if (!transfer->want_body) {
        // A refusal's explanation, up to its limit; otherwise the operation's result does not
        // need the body.
        if (transfer->peek != 0 && body.size() + size * n <= transfer->peek) {
            body.append(data, size * n);
            return size * n;
        }
        transfer->peek_cut = transfer->peek != 0;
        transfer->body_skipped = true;
        return 0;
    }
    if (cap != 0 && transfer->received + size * n > cap) {
        transfer->stopped =
            "response body larger than " + cap_text(cap) + " (" + std::string(kMaxBodyVar) + ")";
        return 0;
    }
    transfer->received += size * n;
    if (transfer->body != nullptr) {
        if (transfer->body->write(data, size * n)) return size * n;
        transfer->stopped = "out of memory for the response body";
        return 0;
    }
    try {
        body.append(data, size * n);
    } catch (const std::bad_alloc&) {
        transfer->stopped = "out of memory for the response body";
        return 0;
    }
    return size * n;
}

size_t on_discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// Ends an exchange in which no byte moved for the idle time-out; counted from the connection on.
int on_xfer(void* user, std::uint64_t dlnow, std::uint64_t ulnow) {
    auto* transfer = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    curl_off_t connected = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONNECT_TIME_T, &connected);
    const auto moved = static_cast<curl_off_t>(dlnow + ulnow);
    if (connected == 0 || moved != transfer->last_total) {
        transfer->last_total = moved;
        transfer->last_move = now;
        return 0;
    }
    if (now - transfer->last_move >= transfer->limits->idle) {
        transfer->stopped = "no data moved for " + seconds_text(transfer->limits->idle) + " (" +
                            std::string(kIdleTimeoutVar) + ")";
        return 1;
    }
    return 0;
}

// The request's headers as libcurl takes them, and two that libcurl would add of its own turned off.
Error request_headers(const Request& req, const std::string& where, HeaderList& headers) {
    for (const auto& [name, value] : req.headers) {
        if (Error e = check_header_value(name, value)) return e;
        // "Name;" is libcurl's form for a header with an empty value.
        if (!headers.append(value.empty() ? name + ";" : name + ": " + value))
            return errors::PlainError(where + ": out of memory");
    }
    // Large bodies go out at once: no waiting for a 100-continue that some servers never send.
    headers.append("Expect:");
    // A body goes out with the caller's content type or none, never libcurl's form default.
    if (std::none_of(req.headers.begin(), req.headers.end(),
                     [](const auto& h) { return iequals(h.first, "Content-Type"); }))
        headers.append("Content-Type:");
    return {};
}

// What every exchange sets alike: the URL, HTTP/1.1, redirects, time-outs, TLS, proxy, buffer.
void set_transfer(CURL* c, const Options& opts, const std::string& url, char* errbuf) {
    curl_easy_reset(c);
    errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    detail::set_common(c, opts);
    // Redirects: at most 10, to http and https only (never from https to http, see may_follow).
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Large pieces: a page of megabytes arrives in a few hundred reads, not thousands.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
}

// The method and its body. POST, PUT and PATCH always carry a body, empty if need be, so the
// request says its length: without one a server has to read the body up to the end of the
// connection. True when a body goes out.
bool set_method(CURL* c, const Request& req) {
    const bool send_body =
        req.has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (req.method == "GET" && !send_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        return false;
    }
    if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        return send_body;
    }
    if (send_body) {
        // Never a null pointer: libcurl would then read the body from standard input.
        const char* data = req.body.data() != nullptr ? req.body.data() : "";
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (req.method != "POST") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // libcurl would keep the method of a redirected PUT or PATCH but drop its body (and
        // announce it all the same); the request is repeated whole instead, as HTTP has it.
        if (send_body) curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    }
    return send_body;
}

// The idle time-out: no byte moved for that long (on_xfer, beside the watch's progress line), or a
// trickle of less than a byte a second on average over that window.
void set_idle_timeout(CURL* c, Watch& watch, Transfer& transfer, const Limits& limits) {
    if (limits.idle.count() <= 0) return;
    watch.chain_progress(on_xfer, &transfer);
    // libcurl counts the low-speed window in whole seconds, so it is rounded up.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.idle.count() + 999) / 1000));
}

// Why a transfer failed, as its error says it: what stopped it from a callback, or libcurl's text,
// made plain where libcurl's says too little, with the variable that sets a time-out.
std::string failure_reason(CURL* c, CURLcode rc, const Transfer& transfer, const Limits& limits,
                           const char* errbuf) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (!transfer.stopped.empty()) return transfer.stopped;
    if (rc == CURLE_OUT_OF_MEMORY && !transfer.headers_done)
        // libcurl refuses a header line longer than it buffers, and says only "Out of memory".
        return "response header line larger than " + cap_text(kMaxHeaderLine);
    if (rc == CURLE_RECV_ERROR && !transfer.headers_done && reason.starts_with("Too large response headers"))
        return "response headers larger than " + cap_text(kMaxHeaders) + " in all";
    if (rc == CURLE_OPERATION_TIMEDOUT && reason.starts_with("Operation too slow"))
        // libcurl's low-speed limit, which the idle time-out sets.
        return "less than 1 byte a second moved for " +
               seconds_text(std::chrono::seconds((limits.idle.count() + 999) / 1000)) + " (" +
               std::string(kIdleTimeoutVar) + ")";
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // libcurl's text says how long it waited; the variable says what to change.
        curl_off_t connect_ok = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_ok);
        reason += connect_ok == 0 && limits.connect.count() > 0 &&
                          (limits.total.count() == 0 || limits.connect < limits.total)
                      ? " (" + std::string(kConnectTimeoutVar) + ")"
                      : " (" + std::string(kTimeoutVar) + ")";
    }
    return reason;
}

// The status and headers of the final response arrived, the body did not: the caller decides
// whether that matters.
bool failed_in_body(CURL* c, CURLcode rc, const Response& resp, const Transfer& transfer) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return code > 0 && resp.status > 0 && transfer.headers_done &&
           !(resp.status >= 300 && resp.status < 400) &&
           (rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_RECV_ERROR ||
            rc == CURLE_WRITE_ERROR || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK);
}

} // namespace

std::string Response::status_line() const {
    std::string line = std::to_string(status);
    std::string_view phrase = reason.empty() ? standard_reason(status) : std::string_view(reason);
    if (!phrase.empty()) {
        line += ' ';
        line += phrase;
    }
    return line;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Error check_header_value(std::string_view name, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return errors::PlainError("invalid value for header " + std::string(name) +
                                  ": it contains a line break or NUL character");
    return {};
}

struct Client::Impl {
    Options opts;
    WatchSettings watch = WatchSettings::from_environment(); // progress line and debug trace
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
};

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) {
    detail::init_curl(); // once per process, before the first handle
    impl_->opts = opts;
    impl_->curl = curl_easy_init();
}

Client::~Client() {
    if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::send(const Request& req) {
    CURL* c = impl_->curl;
    std::string where = req.method + " " + redact_url(req.url); // user information never shown
    if (c == nullptr) return fail(errors::PlainError(where + ": cannot start the HTTP client"));

    const Limits& limits = impl_->opts.limits;
    if (limits.max_body != 0 && req.body.size() > limits.max_body)
        return fail(errors::PlainError(where + ": request body larger than " + cap_text(limits.max_body) +
                                       " (" + std::string(kMaxBodyVar) + ")"));
    HeaderList headers;
    if (Error e = request_headers(req, where, headers)) return fail(e);
    set_transfer(c, impl_->opts, req.url, impl_->errbuf);
    const bool send_body = set_method(c, req);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

    Response resp;
    Transfer transfer{.resp = &resp,
                      .body = req.sink,
                      .curl = c,
                      .limits = &limits,
                      .want_body = req.want_body,
                      .req = &req,
                      .body_in_flight = send_body && req.method != "HEAD"};
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, impl_->opts.keep_body ? on_body : on_discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    Watch watch(c, req, impl_->watch);
    set_idle_timeout(c, watch, transfer, limits);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && transfer.body_skipped) rc = CURLE_OK;
    if (transfer.peek_cut)
        resp.body_error = errors::PlainError(where + ": body not read past " + cap_text(transfer.peek));
    watch.finish(resp, rc);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_OK) return resp;

    const std::string reason = failure_reason(c, rc, transfer, limits, impl_->errbuf);
    Error err = errors::PlainError(where + ": " + reason);
    if (transfer.stopped.empty()) err = err.with_cause(detail::failure_cause(c, rc, reason));
    if (!failed_in_body(c, rc, resp, transfer)) return fail(err);
    resp.body_error = err;
    return resp;
}

void Client::set_limits(const Limits& limits) {
    impl_->opts.limits = limits;
}

const Limits& Client::limits() const {
    return impl_->opts.limits;
}

std::string cap_text(std::uint64_t n) {
    static constexpr std::pair<int, const char*> kUnits[] = {{30, "G"}, {20, "M"}, {10, "K"}};
    for (auto [shift, unit] : kUnits)
        if (n >= (std::uint64_t{1} << shift) && n % (std::uint64_t{1} << shift) == 0)
            return std::to_string(n >> shift) + unit;
    return std::to_string(n) + " bytes";
}

std::string_view standard_reason(long status) {
    static constexpr std::pair<long, std::string_view> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {415, "Unsupported Media Type"},
        {418, "I'm a teapot"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    const auto* it = std::ranges::find(kReasons, status, &std::pair<long, std::string_view>::first);
    return it != std::end(kReasons) ? it->second : std::string_view();
}

} // namespace qv::http
