// The feeds of `messages publish` (lines of an input) and `simulate` (generated SenML packs on an
// open-loop schedule), and the packs themselves.
#pragma once

#include "cli/load.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

struct Context;

// publish <channel> <thing_key>: checks the options, then publishes as its outcome prints.
Result<Outcome> publishMessages(Context& ctx, const std::vector<std::string>& args);

// Each non-empty line of `fd` is one message of device 0, without its line end (LF, or CR LF): read
// as it arrives, at most one line and one read's worth held. A line longer than `cap` bytes (0: no
// cap) is not held: it counts as one message refused. Due when taken (no schedule).
std::unique_ptr<Feed> lineFeed(int fd, std::uint64_t cap);

// One record of each pack: its name, unit (may be empty) and the bounds of its values.
struct Signal {
    std::string name;
    std::string unit;
    double min = 0;
    double max = 100;
};

// NAME[:UNIT[:MIN:MAX]]; the name as SenML allows it (a letter or digit first, then letters, digits
// and - : . / _), MIN below MAX.
Result<Signal> parseSignal(std::string_view text);

// The packs of `devices` devices: device n (from 0) is named "sim-<n+1>" by its base name, and each
// of its signals is a random walk within the signal's bounds, seeded by `seed`, so that a run with
// the same seed makes the same values.
class PackMaker {
  public:
    PackMaker(std::vector<Signal> signals, std::size_t devices, std::uint64_t seed);
    // The next pack of the device, its records' time `time` (seconds since 1970).
    std::string pack(std::size_t device, double time);

  private:
    std::vector<Signal> signals_;
    std::vector<double> values_;       // device * signals + signal
    std::vector<std::uint64_t> state_; // each device's generator
};

// The schedule: `rate` messages a second in all from `start` on, message i due at start + i/rate and
// published by device i mod devices; its time is `epoch` (seconds since 1970 at `start`) plus the
// time since start when it is taken.
std::unique_ptr<Feed> scheduleFeed(Clock::time_point start, double epoch, double rate, std::size_t devices,
                                   PackMaker& packs);

} // namespace qv::cli
