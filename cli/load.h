// The publishing loop of `messages publish` and `simulate`: messages taken from a feed (lines of an
// input, or a schedule of generated packs) and published with several in flight at once, each
// answer's latency counted from the moment its message fell due, and the run's summary.
#pragma once

#include "cli/console.h"
#include "cli/follow.h"
#include "pkg/hdr/histogram.h"
#include "pkg/sdk/sdk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

// One message of a feed: the device whose key publishes it, its body, and when it fell due. A
// message the feed could not make (a line over the size cap) has `rejected` set instead of a body:
// it counts as sent and failed.
struct DueMessage {
    std::size_t device = 0;
    std::string body;
    Clock::time_point due;
    std::string_view rejected;
};

// Where a run's messages come from.
class Feed {
  public:
    virtual ~Feed() = default;
    // The next message, when one is due at `now`.
    virtual std::optional<DueMessage> next(Clock::time_point now) = 0;
    // When the next message falls due, for a feed on a schedule (nullopt: when input arrives).
    virtual std::optional<Clock::time_point> due() const = 0;
    // No message will come any more.
    virtual bool ended() const = 0;
    // The descriptor of the input, to be read (read()) when it is readable; -1 for none.
    virtual int input() const { return -1; }
    virtual void read() {}
    // The messages that fell due before `t` (a feed on a schedule), for telling whether the rate
    // asked for was reached.
    virtual std::uint64_t dueBefore(Clock::time_point) const { return 0; }
};

// What a run did: counts, failures by their status or cause, latencies in microseconds.
struct Tally {
    std::uint64_t sent = 0, accepted = 0, failed = 0;
    std::map<std::string, std::uint64_t> failures;
    std::unique_ptr<hdr::Histogram> latency = std::make_unique<hdr::Histogram>();
    double seconds = 0;
    std::optional<double> rate_asked; // a feed on a schedule: its rate
    bool rate_reached = false;

    double rate() const { return seconds > 0 ? static_cast<double>(sent) / seconds : 0; }
    // The summary document: sent, accepted, failed, failures, seconds, rate, latency_ms (p50, p90,
    // p99, max) and, with a rate asked for, rate_asked and rate_reached.
    json::RawJson document() const;
    // The status line: "sent 1200, accepted 1198, failed 2, 499.8/s, p99 3.2 ms".
    std::string status(double elapsed) const;
};

struct LoadLimits {
    std::uint64_t count = 0;             // messages in all (0: no limit)
    std::optional<Clock::duration> for_; // how long messages are taken
    bool status = false;                 // the status line on standard error, once a second
};

// Publishes the feed's messages with the devices' keys until the feed ends, `limits` are reached,
// a stop is asked for (StopSignals) or every device was refused from its first answer on (401 or
// 403, nothing accepted): the answers in flight are awaited, then the tally is complete. The error
// is that last refusal, when every device was refused.
// The run starts at `start` (the schedule's start), the status line once a second after it.
Error runLoad(Clock& clock, Clock::time_point start, sdk::Publisher& publisher, Feed& feed,
              const std::vector<std::string>& keys, const LoadLimits& limits, Console* console, Tally& tally);

// The summary printed, and the run's end: an error line (on standard error) when any message failed.
Error finishLoad(Console& console, const Tally& tally, Error stopped);

} // namespace qv::cli
