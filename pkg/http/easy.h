// What the one-at-a-time client (client.cpp) and the pool of kept-alive connections (pool.cpp)
// set and read alike on a libcurl easy handle, written once.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/http/client.h"

#include <curl/curl.h>
#include <string_view>

namespace qv::http::detail {

// libcurl's process-wide set-up, once per process before the first handle.
void init_curl();

// A header line's value without the blanks around it and the line end.
std::string_view trim(std::string_view s);

// HTTP/1.1 over http or https only, the connect and whole-exchange time-outs, any content coding,
// no signals, the TLS checks and CA store of `opts`, the proxy rule and the user agent. Redirects,
// the idle rule and the callbacks are each caller's own.
void set_common(CURL* c, const Options& opts);

// What the user can change about a transfer that failed before an answer came: the kind, and the
// URL it failed at (after redirects; user information redacted). `message` is libcurl's text.
errors::Cause failure_cause(CURL* c, CURLcode rc, std::string_view message);

} // namespace qv::http::detail
