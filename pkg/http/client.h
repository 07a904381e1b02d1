// The HTTP transport: one libcurl easy handle, owned and reused, so that the requests of one run
// share their connections.
#pragma once

#include "pkg/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes a response body piece by piece as it arrives, in place of Response::body.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // The length the response announced (Content-Length).
    virtual void expect(std::uint64_t length) = 0;
    // False stops the transfer (the memory for the piece cannot be had).
    virtual bool write(const char* data, std::size_t size) = 0;
};

struct Request {
    std::string method; // "GET", "POST", ...
    std::string url;
    std::string_view body; // not owned: the caller keeps it alive during send
    bool has_body = false; // send a body (possibly empty) with the request
    Headers headers;       // sent in order
    bool want_body = true; // false: the body is not read once the status and headers are in
    // With want_body false: a final status that is neither of these (when `expected` is set) is a
    // refusal, whose body is read after all, up to refusal_body bytes (and the size cap), so that the
    // caller can show the service's explanation. A longer body is not read further and counts as cut
    // short.
    long expected = 0, also_expected = 0;
    std::size_t refusal_body = 0;
    // Not owned: where the response body goes (none: Response::body). A refusal's body (a final
    // status that is not `expected` or `also_expected`, when `expected` is set) goes to
    // Response::body instead, for the caller to explain the refusal.
    BodySink* sink = nullptr;
};

struct Response {
    long status = 0;
    std::string reason; // the reason phrase as the server sent it (standard phrase when none)
    Headers headers;    // of the final response, in order
    std::string body;
    // A failure while the body arrived (cut short, broken compression). The status and headers are
    // valid; operations that read the body report this, the others ignore it.
    Error body_error;

    // "404 Not Found"
    std::string status_line() const;
    // First value of the header, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// What bounds one exchange. Zero means no bound. The error past each bound names the environment
// variable from which the command layer sets it (below), so a user knows what to raise.
struct Limits {
    std::uint64_t max_body = 0;           // bytes of a response body, counted after decompression
    std::chrono::milliseconds connect{0}; // to establish the connection
    std::chrono::milliseconds idle{0};    // in which no byte moves either way
    std::chrono::milliseconds total{0};   // for the whole exchange
};

inline constexpr std::string_view kMaxBodyVar = "QUORVANE_MAX_BODY";
inline constexpr std::string_view kConnectTimeoutVar = "QUORVANE_CONNECT_TIMEOUT";
inline constexpr std::string_view kIdleTimeoutVar = "QUORVANE_IDLE_TIMEOUT";
inline constexpr std::string_view kTimeoutVar = "QUORVANE_TIMEOUT";

struct Options {
    bool verify_tls = true; // verify server certificates
    bool env_proxy = false; // take the proxy from the environment (otherwise none)
    bool keep_body = true;  // read the body (false: drain it unread)
    Limits limits;
    // Trusted CA certificates in place of the TLS library's default CA file and CA directories
    // (several separated by ':'); empty: the defaults.
    std::string ca_file;
    std::string ca_dir;
};

class Client {
  public:
    explicit Client(Options opts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // One exchange over HTTP/1.1, bounded by Options::limits (the connect, idle and whole-exchange
    // time-outs: a trickle under one byte a second counts as idle). Redirects are followed: at most 10,
    // to http and https only, never from https to http; Authorization is dropped when the host
    // changes, and a redirect that would carry the request body to another origin (scheme, host or
    // port) is refused, nothing sent there. Compressed bodies are inflated.
    Result<Response> send(const Request& req);

    // The bounds of the exchanges from now on, in place of Options::limits: a loop that retries
    // gives each attempt only the time it has left.
    void set_limits(const Limits& limits);
    const Limits& limits() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Refuses a header value that would break the header block (CR, LF or NUL).
Error check_header_value(std::string_view name, std::string_view value);

// A size cap as the errors show it: "64M", "1G", "1000 bytes".
std::string cap_text(std::uint64_t n);

// The standard reason phrase of a status code ("Not Found"), or empty.
std::string_view standard_reason(long status);

// The libraries under the transport with their versions, one line each: libcurl ("libcurl 7.88.1")
// and the TLS library it was built with ("OpenSSL 3.0.19"; "TLS: none" without one).
std::string library_versions();

} // namespace qv::http
