// What the user can see of an exchange while and after it runs, on standard error:
// - a progress line for an exchange that takes longer than about a second, only when standard error
//   is a terminal (and TERM is not "dumb"): how much of the body has gone out, then how long the
//   service has been waited for, then how much of the answer has come in. It is erased when the
//   exchange ends, and also when SIGINT or SIGTERM ends the program while it is shown;
// - with QUORVANE_DEBUG set (non-empty), one trace line per exchange: method, URL (user information
//   redacted), status line, duration, request and response body sizes; with QUORVANE_DEBUG=headers
//   also the headers sent and received, credentials shown as "[redacted]".
#pragma once

#include "pkg/http/client.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::http {

struct WatchSettings {
    enum class Trace { Off, Lines, Headers };
    Trace trace = Trace::Off;
    bool progress = false;                      // draw the progress line
    std::chrono::milliseconds show_after{1000}; // an exchange shorter than this shows none
    int fd = 2;                                 // where both go

    // QUORVANE_DEBUG decides the trace; progress is on when standard error is a terminal whose TERM
    // is not "dumb".
    static WatchSettings from_environment();
};

// Watches one exchange on a libcurl easy handle (passed as void* so that this header does not need
// libcurl's). Construct it after the handle is set up and before the transfer; call finish() after.
class Watch {
  public:
    Watch(void* curl, const Request& req, const WatchSettings& settings);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Ends the exchange: erases the progress line and writes the trace. `curl_code` is the
    // transfer's CURLcode (0 when it succeeded).
    void finish(const Response& resp, int curl_code);

    // Also calls `next` from libcurl's progress callback (at least once a second while the transfer
    // runs); a non-zero result from it aborts the transfer.
    void chain_progress(int (*next)(void* data, std::uint64_t dlnow, std::uint64_t ulnow), void* data);
    int call_next(std::uint64_t dlnow, std::uint64_t ulnow) {
        return next_ != nullptr ? next_(next_data_, dlnow, ulnow) : 0;
    }
    bool progress_shown() const { return settings_.progress; }

    // libcurl's callbacks (public for the C trampolines in trace.cpp).
    void on_progress(std::uint64_t dltotal, std::uint64_t dlnow, std::uint64_t ultotal, std::uint64_t ulnow);
    void on_header_out(std::string_view block);

  private:
    enum class Phase { Sending, Waiting, Receiving };
    void draw(const std::string& text);
    void erase();
    void emit(const std::string& text) const;

    void* curl_;
    const Request& req_;
    WatchSettings settings_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_ = false;
    bool finished_ = false;
    // The phase shown last, when it began and how many bytes had moved then (for its rate).
    Phase phase_ = Phase::Sending;
    std::chrono::steady_clock::time_point phase_start_{};
    std::uint64_t phase_bytes_ = 0;
    std::string header_out_; // the last request header block libcurl sent
    int (*next_)(void*, std::uint64_t, std::uint64_t) = nullptr;
    void* next_data_ = nullptr;
};

// The header as the trace shows it: credentials (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie) as "[redacted]", and URLs (Location, Content-Location, Referer) with their user
// information redacted.
std::string trace_header(std::string_view name, std::string_view value);

// "12.3 MiB", "512 B": sizes in the progress line.
std::string human_size(double bytes);

} // namespace qv::http
