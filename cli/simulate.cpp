// `messages publish` and `simulate`: their feeds, the packs, and the two commands.
#include "cli/simulate.h"

#include "cli/cli.h"
#include "pkg/fs/fd.h"
#include "pkg/json/json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTooLong = "line over QUORVANE_MAX_BODY";
constexpr std::size_t kReadSize = 64 * 1024;

class LineFeed final : public Feed {
  public:
    LineFeed(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {}

    std::optional<DueMessage> next(Clock::time_point now) override {
        for (;;) {
            if (pending_rejected_) {
                pending_rejected_ = false;
                return DueMessage{.device = 0, .body = {}, .due = now, .rejected = kTooLong};
            }
            const std::string_view rest = std::string_view(buf_).substr(pos_);
            const auto nl = rest.find('\n');
            if (nl == std::string_view::npos && !eof_) return std::nullopt;
            std::string_view line = rest.substr(0, nl);
            pos_ = nl == std::string_view::npos ? buf_.size() : pos_ + nl + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.empty()) {
                if (pos_ >= buf_.size() && eof_) return std::nullopt;
                continue;
            }
            if (cap_ != 0 && line.size() > cap_)
                return DueMessage{.device = 0, .body = {}, .due = now, .rejected = kTooLong};
            return DueMessage{.device = 0, .body = std::string(line), .due = now, .rejected = {}};
        }
    }

    std::optional<Clock::time_point> due() const override { return std::nullopt; }

    bool ended() const override { return eof_ && pos_ >= buf_.size() && !pending_rejected_; }

    int input() const override { return eof_ ? -1 : fd_; }

    void read() override {
        if (eof_) return;
        // What was taken goes; the partial line moves to the front.
        buf_.erase(0, pos_);
        pos_ = 0;
        const std::size_t had = buf_.size();
        buf_.resize(had + kReadSize);
        ssize_t n = ::read(fd_, buf_.data() + had, kReadSize);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) n = -2;
        buf_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(0, n)));
        if (n == -2) return;
        if (n <= 0) {
            eof_ = true; // the end, or an input that cannot be read any more
            if (skipping_) {
                // The input ended within a line that was too long: it counts all the same.
                buf_.clear();
                skipping_ = false;
                pending_rejected_ = true;
            }
            return;
        }
        if (skipping_) {
            // The rest of a line that was too long: dropped up to its end.
            const auto nl = buf_.find('\n');
            if (nl == std::string::npos) {
                buf_.clear();
                return;
            }
            buf_.erase(0, nl + 1);
            skipping_ = false;
            pending_rejected_ = true;
        }
        // A partial line past the cap is not held.
        if (cap_ != 0 && buf_.find('\n') == std::string::npos && buf_.size() > cap_ + 1) {
            buf_.clear();
            skipping_ = true;
        }
    }

  private:
    int fd_;
    std::uint64_t cap_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool skipping_ = false;         // within a line over the cap
    bool pending_rejected_ = false; // that line ended: it is counted next
};

// splitmix64: a small, fast generator whose whole state is one number, so a device costs eight bytes.
std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double unit(std::uint64_t& state) {
    return static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53;
}

bool nameChar(char c, bool first) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || (!first && std::string_view("-:./_").find(c) != std::string_view::npos);
}

class ScheduleFeed final : public Feed {
  public:
    ScheduleFeed(Clock::time_point start, double epoch, double rate, std::size_t devices, PackMaker& packs)
        : start_(start), epoch_(epoch), rate_(rate), devices_(std::max<std::size_t>(1, devices)),
          packs_(packs) {}

    std::optional<DueMessage> next(Clock::time_point now) override {
        const auto at = dueAt(index_);
        if (at > now) return std::nullopt;
        const std::size_t device = static_cast<std::size_t>(index_ % devices_);
        ++index_;
        const double time = epoch_ + std::chrono::duration<double>(now - start_).count();
        return DueMessage{.device = device, .body = packs_.pack(device, time), .due = at, .rejected = {}};
    }
    std::optional<Clock::time_point> due() const override { return dueAt(index_); }
    bool ended() const override { return false; }
    std::uint64_t dueBefore(Clock::time_point t) const override {
        if (t <= start_) return 0;
        return static_cast<std::uint64_t>(
            std::ceil(std::chrono::duration<double>(t - start_).count() * rate_));
    }

  private:
    Clock::time_point dueAt(std::uint64_t i) const {
        const double ns = static_cast<double>(i) * 1e9 / rate_;
        return start_ +
               std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::llround(ns)));
    }

    Clock::time_point start_;
    double epoch_;
    double rate_;
    std::uint64_t devices_;
    PackMaker& packs_;
    std::uint64_t index_ = 0;
};

Result<double> parseNumber(std::string_view text, std::string_view what) {
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
        return fail(
            errors::New("invalid " + std::string(what) + " \"" + std::string(text) + "\": not a number"));
    return v;
}

// The most devices a run takes, and the most messages in flight.
constexpr std::size_t kMaxDevices = 1'000'000;
constexpr std::uint64_t kMaxConnections = 1024;
constexpr double kMaxRate = 1'000'000;

Result<std::size_t> connectionsOf(const Options& o, std::size_t fallback) {
    if (o.Connections == 0) return fallback;
    if (o.Connections > kMaxConnections)
        return fail(errors::New("--connections is at most " + std::to_string(kMaxConnections)));
    return static_cast<std::size_t>(o.Connections);
}

Result<LoadLimits> limitsOf(const Options& o) {
    LoadLimits l{.count = o.Count, .for_ = std::nullopt, .status = false};
    if (!o.For.empty()) {
        auto d = parseDuration(o.For, "for");
        if (!d) return fail(d.error());
        l.for_ = *d;
    }
    // The status line is for a person watching: on a terminal only.
    const char* term = std::getenv("TERM");
    l.status = isatty(STDERR_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
    return l;
}

// The keys of `simulate`: one key, or "@PATH" or "-" of keys one a line (empty lines skipped).
Result<std::vector<std::string>> keysOf(const std::string& arg, std::uint64_t cap) {
    if (arg != "-" && !arg.starts_with('@')) {
        if (Error e = http::check_header_value("Authorization", arg)) return fail(e);
        return std::vector<std::string>{arg};
    }
    auto text = argInput(arg, "thing keys", cap);
    if (!text) return fail(text.error());
    std::vector<std::string> keys;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (keys.size() == kMaxDevices)
            return fail(errors::New("more than " + std::to_string(kMaxDevices) + " thing keys"));
        if (Error e = http::check_header_value("Authorization", line)) return fail(e);
        keys.emplace_back(line);
    }
    if (keys.empty())
        return fail(errors::New("no thing key in " +
                                (arg == "-" ? std::string("standard input") : "\"" + arg.substr(1) + "\"")));
    return keys;
}

double epochNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// publish <channel> <thing_key>: lines of standard input or of --file, one message each.
Result<Outcome> publishLines(Context& ctx, const Args& args) {
    const Options& o = ctx.options;
    const std::uint64_t cap = ctx.settings.limits.max_body;
    if (args[1] == "-" && o.File.empty())
        return fail(errors::New("standard input holds the messages: give the thing key as @PATH or on the "
                                "command line, or the messages with --file"));
    auto key = argSecret(args[1], "thing key", cap);
    if (!key) return fail(key.error());
    if (Error e = http::check_header_value("Authorization", *key)) return fail(e);
    auto connections = connectionsOf(o, 1);
    if (!connections) return fail(connections.error());
    auto limits = limitsOf(o);
    if (!limits) return fail(limits.error());
    fs::Fd file;
    if (!o.File.empty()) {
        file = fs::Fd(::open(o.File.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file)
            return fail(errors::PlainError("cannot read messages file \"" + o.File +
                                           "\": " + errors::errno_text(errno)));
    }
    const int fd = file ? file.get() : STDIN_FILENO;
    return Outcome::stream([&ctx, &args, key = std::move(*key), connections = *connections, limits = *limits,
                            file = std::move(file), fd](Console& console) -> Error {
        auto publisher = ctx.sdk.NewPublisher(args[0], connections);
        auto feed = lineFeed(fd, ctx.settings.limits.max_body);
        StopSignals signals;
        Tally tally;
        const std::vector<std::string> keys{key};
        Error stopped = runLoad(ctx.clock, ctx.clock.now(), *publisher, *feed, keys, limits, &console, tally);
        return finishLoad(console, tally, stopped);
    });
}

// simulate <channel> <thing_keys>: generated packs on a schedule, one device per key.
Result<Outcome> simulateDevices(Context& ctx, const Args& args) {
    const Options& o = ctx.options;
    auto keys = keysOf(args[1], ctx.settings.limits.max_body);
    if (!keys) return fail(keys.error());
    auto rate = parseNumber(o.Rate, "rate");
    if (!rate) return fail(rate.error());
    if (*rate <= 0 || *rate > kMaxRate)
        return fail(errors::New("--rate must be above 0 and at most 1000000 messages a second"));
    std::vector<Signal> signals;
    for (const std::string& s :
         o.Signals.empty() ? std::vector<std::string>{"temperature:Cel:15:30"} : o.Signals) {
        auto sig = parseSignal(s);
        if (!sig) return fail(sig.error());
        signals.push_back(std::move(*sig));
    }
    auto connections = connectionsOf(o, std::min<std::size_t>(keys->size(), 8));
    if (!connections) return fail(connections.error());
    auto limits = limitsOf(o);
    if (!limits) return fail(limits.error());
    const std::uint64_t seed = o.SeedGiven ? o.Seed : std::random_device{}();
    return Outcome::stream([&ctx, &args, keys = std::move(*keys), rate = *rate, signals = std::move(signals),
                            connections = *connections, limits = *limits, seed](Console& console) -> Error {
        auto publisher = ctx.sdk.NewPublisher(args[0], connections);
        PackMaker packs(signals, keys.size(), seed);
        StopSignals stop;
        Tally tally;
        tally.rate_asked = rate;
        const auto start = ctx.clock.now();
        auto feed = scheduleFeed(start, epochNow(), rate, keys.size(), packs);
        Error stopped = runLoad(ctx.clock, start, *publisher, *feed, keys, limits, &console, tally);
        return finishLoad(console, tally, stopped);
    });
}

using enum Arg;

constexpr CommandSpec kSimulate{
    "simulate",
    "simulate <channel_id>[.<subtopic>...] <thing_keys>",
    "Publishes generated SenML packs as one device per thing key (a key, @PATH of keys one a line, or -), "
    "--rate messages a second in all, until --count, --for or an interrupt; prints a summary of what was "
    "accepted and the latencies, counted from when each message was due",
    2,
    simulateDevices,
    {Text, Text},
    OwnFlags::Simulate,
    false,
    "# one device per key of the file, 50 messages a second in all, for a minute\n"
    "quorvane-cli simulate <channel_id> @keys.txt --rate 50 --for 1m\n"
    "# two signals a pack, 1,000 messages, a run that repeats its values\n"
    "quorvane-cli simulate <channel_id> @thing.key --signal temperature:Cel:15:30 --signal "
    "humidity:%RH:30:70 "
    "--count 1000 --seed 7"};

} // namespace

Result<Outcome> publishMessages(Context& ctx, const Args& args) {
    return publishLines(ctx, args);
}

std::unique_ptr<Feed> lineFeed(int fd, std::uint64_t cap) {
    return std::make_unique<LineFeed>(fd, cap);
}

Result<Signal> parseSignal(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return fail(
            errors::New("invalid signal \"" + std::string(text) + "\" for --signal: " + std::string(why)));
    };
    std::vector<std::string_view> parts;
    for (std::string_view rest = text;;) {
        const auto colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 1 && parts.size() != 2 && parts.size() != 4)
        return bad("use NAME, NAME:UNIT or NAME:UNIT:MIN:MAX");
    Signal s;
    s.name = std::string(parts[0]);
    if (s.name.empty() || s.name.size() > 64 || !nameChar(s.name[0], true) ||
        !std::ranges::all_of(s.name, [](char c) { return nameChar(c, false); }))
        return bad("a name is up to 64 letters, digits and - : . / _, starting with a letter or digit");
    if (parts.size() >= 2) s.unit = std::string(parts[1]);
    if (s.unit.size() > 64 ||
        std::ranges::any_of(s.unit, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return bad("a unit is up to 64 characters without controls");
    if (parts.size() == 4) {
        auto lo = parseNumber(parts[2], "minimum"), hi = parseNumber(parts[3], "maximum");
        if (!lo || !hi) return bad("MIN and MAX are numbers");
        if (!(*lo < *hi)) return bad("MIN is below MAX");
        s.min = *lo;
        s.max = *hi;
    }
    return s;
}

PackMaker::PackMaker(std::vector<Signal> signals, std::size_t devices, std::uint64_t seed)
    : signals_(std::move(signals)), values_(devices * signals_.size()), state_(devices) {
    std::uint64_t root = seed;
    for (std::size_t d = 0; d < devices; ++d) {
        state_[d] = nextRandom(root);
        for (std::size_t s = 0; s < signals_.size(); ++s) {
            const Signal& sig = signals_[s];
            values_[d * signals_.size() + s] = sig.min + unit(state_[d]) * (sig.max - sig.min);
        }
    }
}

std::string PackMaker::pack(std::size_t device, double time) {
    std::string out = "[";
    char num[64];
    std::snprintf(num, sizeof num, "%.3f", time);
    const std::string t = num;
    for (std::size_t s = 0; s < signals_.size(); ++s) {
        const Signal& sig = signals_[s];
        double& v = values_[device * signals_.size() + s];
        // A step of up to a fiftieth of the range either way, turned back at the bounds.
        const double span = sig.max - sig.min;
        v += (unit(state_[device]) * 2 - 1) * span / 50;
        if (v > sig.max) v = sig.max - (v - sig.max);
        if (v < sig.min) v = sig.min + (sig.min - v);
        v = std::clamp(v, sig.min, sig.max);
        if (s > 0) out += ',';
        out += '{';
        if (s == 0) out += "\"bn\":\"sim-" + std::to_string(device + 1) + ":\",";
        out += "\"n\":";
        json::write_string(out, sig.name);
        if (!sig.unit.empty()) {
            out += ",\"u\":";
            json::write_string(out, sig.unit);
        }
        out += ",\"v\":";
        json::write_double(out, std::round(v * 100) / 100);
        out += ",\"t\":" + t + "}";
    }
    out += ']';
    return out;
}

std::unique_ptr<Feed> scheduleFeed(Clock::time_point start, double epoch, double rate, std::size_t devices,
                                   PackMaker& packs) {
    return std::make_unique<ScheduleFeed>(start, epoch, rate, devices, packs);
}

std::unique_ptr<cmdline::Command> NewSimulateCmd(App& app) {
    return app.command(kSimulate, "Simulate devices that publish SenML packs");
}

} // namespace qv::cli
