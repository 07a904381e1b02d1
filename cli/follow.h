// `messages follow`: a channel's messages as they arrive, one line each, read by polling the
// message reader; and the clock and the stop request its loop waits on.
#pragma once

#include "cli/outcome.h"
#include "pkg/errors/errors.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

struct Context;

// Time as a loop that polls sees it. The program uses the system's steady clock (systemClock);
// a test hands in a clock of its own, whose waits take no time.
class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Waits for `d`, or less once a stop was asked for (StopSignals).
    virtual void sleep_for(duration d) = 0;
};

Clock& systemClock();

// While one lives, SIGINT and SIGTERM do not end the process: the first asks the loop to stop
// (requested()), which it does after the line it is writing; a second one ends the process as
// the signal would have, for a loop stuck in a request. The handlers before it are put back when
// it goes.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    static bool requested();
};

// A duration as the options take it (pkg/duration: 2.5, 500ms, 2s, 1.5m, 1h30m, 7d), to the
// millisecond; at least a millisecond and at most 100 days. The error names the option.
Result<std::chrono::milliseconds> parseDuration(std::string_view text, std::string_view option);

// follow <channel> <thing_key>: checks the options, then follows as its outcome prints.
Result<Outcome> followMessages(Context& ctx, const std::vector<std::string>& args);

} // namespace qv::cli
