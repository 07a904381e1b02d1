// Many exchanges in flight at once, on one thread: a fixed set of libcurl easy handles driven by one
// multi handle, so that each connection is kept alive from one request to the next and N requests
// can wait for their answers together.
#pragma once

#include "pkg/http/client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

// One exchange of a Pool that ended: its answer, or why none came.
struct Finished {
    std::uint64_t tag = 0; // the caller's, from Pool::start
    // The final response (status, headers, and the body up to the pool's body cap), or the failure
    // of the transfer with its cause, as Client::send gives them.
    Result<Response> response;
    // Without an answer: what went wrong in a word or two ("timed out", "connection refused"), for
    // counting failures by their kind; empty otherwise.
    std::string_view failure;
};

class Pool {
  public:
    // `connections` exchanges at most at once (at least 1). Options::limits bound each one (the
    // connect, idle and whole-exchange time-outs); at most `body_cap` bytes of each response body
    // are kept (a refusal's explanation), and one that is longer ends its exchange there.
    Pool(Options opts, std::size_t connections, std::size_t body_cap);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Exchanges that can start now, and those in flight.
    std::size_t free() const;
    std::size_t running() const;

    // Starts one exchange on a free handle: the request's method, URL and headers, with `body` (owned
    // by the pool until it ends). Redirects are not followed: a 3xx is the answer. An error (no handle
    // free, a header value with a line break, a body over Options::limits.max_body) starts nothing.
    Error start(std::uint64_t tag, const Request& req, std::string body);

    // Moves the transfers on and waits, at most `timeout`, until one ends or (when `fd` is not -1) fd
    // is readable; appends the exchanges that ended to `out`. A signal ends the wait early. True when
    // fd is readable.
    bool wait(std::chrono::milliseconds timeout, int fd, std::vector<Finished>& out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qv::http
