#include "pkg/http/client.h"

#include "pkg/http/trace.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <curl/curl.h>

namespace qv::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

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

// Receives the response of one exchange; a redirect hop starts a new response.
struct Sink {
    Response* resp;
    BodySink* body = nullptr; // the caller's, when it takes the body itself
    bool in_body = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::string_view line(data, size * n);
    Response& r = *sink->resp;
    if (line.starts_with("HTTP/")) {
        // A status line: a new response (after a redirect or an interim 1xx) begins.
        r.headers.clear();
        r.reason.clear();
        r.status = 0;
        std::string_view rest = trim(line);
        auto sp = rest.find(' ');
        if (sp != std::string_view::npos) {
            rest.remove_prefix(sp + 1);
            auto sp2 = rest.find(' ');
            std::string_view code = rest.substr(0, sp2);
            std::from_chars(code.data(), code.data() + code.size(), r.status);
            if (sp2 != std::string_view::npos) r.reason = std::string(trim(rest.substr(sp2 + 1)));
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view val = trim(line.substr(colon + 1));
        r.headers.emplace_back(std::string(name), std::string(val));
        if (iequals(name, "Content-Length")) {
            std::uint64_t len = 0;
            auto res = std::from_chars(val.data(), val.data() + val.size(), len);
            // Reserve for the body up front (bounded, so a lying header costs little).
            if (res.ec == std::errc{} && sink->body != nullptr) {
                sink->body->expect(len);
            } else if (res.ec == std::errc{} && len <= (std::uint64_t{1} << 30)) {
                r.body.reserve(len);
            }
        }
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->body != nullptr) return sink->body->write(data, size * n) ? size * n : CURL_WRITEFUNC_ERROR;
    sink->resp->body.append(data, size * n);
    return size * n;
}

size_t on_discard(char*, size_t size, size_t n, void*) {
    return size * n;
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
        return errors::Plain("invalid value for header " + std::string(name) +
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
    static CurlGlobal global; // once per process, before the first handle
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
    if (c == nullptr) return fail(errors::Plain(where + ": cannot start the HTTP client"));

    HeaderList headers;
    for (const auto& [name, value] : req.headers) {
        if (Error e = check_header_value(name, value)) return fail(e);
        // "Name;" is libcurl's form for a header with an empty value.
        if (!headers.append(value.empty() ? name + ";" : name + ": " + value))
            return fail(errors::Plain(where + ": out of memory"));
    }
    // Large bodies go out at once: no waiting for a 100-continue that some servers never send.
    headers.append("Expect:");
    // A body goes out with the caller's content type or none, never libcurl's form default.
    if (std::none_of(req.headers.begin(), req.headers.end(),
                     [](const auto& h) { return iequals(h.first, "Content-Type"); }))
        headers.append("Content-Type:");

    curl_easy_reset(c);
    impl_->errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->errbuf);
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, impl_->opts.verify_tls ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, impl_->opts.verify_tls ? 2L : 0L);
    if (!impl_->opts.env_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane-cli");

    // POST, PUT and PATCH always carry a body, empty if need be, so the request says its length:
    // without one a server has to read the body up to the end of the connection.
    bool send_body = req.has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (req.method == "GET" && !send_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (send_body) {
            // Never a null pointer: libcurl would then read the body from standard input.
            const char* data = req.body.data() != nullptr ? req.body.data() : "";
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

    Response resp;
    Sink sink{&resp, req.sink};
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, impl_->opts.keep_body ? on_body : on_discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    Watch watch(c, req, impl_->watch);
    CURLcode rc = curl_easy_perform(c);
    watch.finish(resp, rc);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_OK) return resp;

    std::string reason = impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(rc);
    Error err = errors::Plain(where + ": " + reason);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // The status and headers arrived, the body did not: the caller decides whether that matters.
    bool after_headers = code > 0 && resp.status > 0 &&
                         (rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING ||
                          rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR);
    if (!after_headers) return fail(err);
    resp.body_error = err;
    return resp;
}

std::string_view standard_reason(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 415:
        return "Unsupported Media Type";
    case 418:
        return "I'm a teapot";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

} // namespace qv::http
