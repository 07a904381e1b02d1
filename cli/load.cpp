#include "cli/load.h"

#include "pkg/json/json.h"
#include "pkg/json/raw.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <cmath>

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

// A number rounded to `places` decimals, as the summary writes it.
void number(std::string& out, double v, int places) {
    const double scale = std::pow(10.0, places);
    json::write_double(out, std::round(v * scale) / scale);
}

void member(std::string& out, std::string_view key) {
    if (out.back() != '{') out += ',';
    json::write_string(out, key);
    out += ':';
}

double ms(std::uint64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// A message in flight: its tag, its device and when it fell due.
struct InFlight {
    std::uint64_t tag;
    std::size_t device;
    Clock::time_point due;
};

// What the first answer to each device said.
enum class First : unsigned char { None, Accepted, Refused };

// The key under which a failure is counted: the status code of a refusal, or the kind of the
// transfer's failure.
std::string failureKey(const sdk::Publisher::Done& d) {
    if (d.status != 0) return std::to_string(d.status);
    if (!d.failure.empty()) return std::string(d.failure);
    return "not sent";
}

// A refusal of the key or of the channel, with the cause a hint explains.
Error refusalWithCause(const Error& e, long status) {
    const auto kind = status == 403 ? errors::Kind::NotConnected : errors::Kind::KeyRefused;
    return e.with_cause({.kind = kind, .subject = {}, .detail = {}});
}

} // namespace

json::RawJson Tally::document() const {
    std::string out = "{";
    member(out, "sent");
    out += std::to_string(sent);
    member(out, "accepted");
    out += std::to_string(accepted);
    member(out, "failed");
    out += std::to_string(failed);
    member(out, "failures");
    out += '{';
    for (const auto& [key, n] : failures) {
        member(out, key);
        out += std::to_string(n);
    }
    out += '}';
    member(out, "seconds");
    number(out, seconds, 3);
    member(out, "rate");
    number(out, rate(), 1);
    if (rate_asked) {
        member(out, "rate_asked");
        number(out, *rate_asked, 3);
        member(out, "rate_reached");
        out += rate_reached ? "true" : "false";
    }
    member(out, "latency_ms");
    out += '{';
    const std::pair<std::string_view, double> points[] = {{"p50", 50}, {"p90", 90}, {"p99", 99}};
    for (const auto& [key, p] : points) {
        member(out, key);
        number(out, ms(latency->percentile(p)), 3);
    }
    member(out, "max");
    number(out, ms(latency->max()), 3);
    out += "}}";
    // Made from numbers and fixed keys (and failure kinds of this program's own): always valid.
    auto v = json::RawJson::from_text(out, "summary");
    return v ? std::move(*v) : json::RawJson();
}

std::string Tally::status(double elapsed) const {
    char line[160];
    std::snprintf(line, sizeof line, "sent %llu, accepted %llu, failed %llu, %.1f/s, p99 %.1f ms",
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(accepted),
                  static_cast<unsigned long long>(failed),
                  elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0, ms(latency->percentile(99)));
    return line;
}

Error runLoad(Clock& clock, Clock::time_point start, sdk::Publisher& publisher, Feed& feed,
              const std::vector<std::string>& keys, const LoadLimits& limits, Console* console,
              Tally& tally) {
    // With --for: no message due from then on is taken (a plain time, not an optional, which g++ 12
    // takes for unset in the comparisons below).
    const bool timed = limits.for_.has_value();
    const Clock::time_point deadline = timed ? start + *limits.for_ : Clock::time_point::max();
    std::vector<InFlight> flying;
    std::vector<sdk::Publisher::Done> done;
    std::vector<First> first(keys.size(), First::None);
    std::size_t refused = 0;
    Error refusal;
    std::uint64_t tag = 0;
    auto next_status = start + 1s;
    bool taking = true;
    std::optional<Clock::time_point> stopped_at;

    // Whether the feed has no more messages for this run: its end, the count, the time.
    const auto over = [&](Clock::time_point now) {
        if (feed.ended() || (limits.count != 0 && tally.sent >= limits.count)) return true;
        if (!timed) return false;
        // The schedule ends there, and so does a run that fell behind it.
        const auto due = feed.due();
        return now >= deadline || (due && *due >= deadline);
    };

    for (;;) {
        auto now = clock.now();
        if (taking &&
            (StopSignals::requested() || (refused == keys.size() && tally.accepted == 0) || over(now))) {
            taking = false;
            stopped_at = now;
        }
        while (taking && publisher.free() > 0 && !over(now)) {
            auto m = feed.next(now);
            if (!m) break;
            ++tally.sent;
            if (!m->rejected.empty()) {
                ++tally.failed;
                ++tally.failures[std::string(m->rejected)];
                continue;
            }
            if (Error e = publisher.publish(tag, keys[m->device], std::move(m->body))) {
                ++tally.failed;
                ++tally.failures["not sent"];
                continue;
            }
            flying.push_back({tag++, m->device, m->due});
        }
        if (!taking && publisher.running() == 0) break;

        // Wait for an answer, the next message's time, input, or the next status line.
        auto wake =
            now + (limits.status ? std::min<Clock::duration>(next_status - now, 1s) : Clock::duration(1s));
        int fd = -1;
        if (taking && publisher.free() > 0) {
            if (auto due = feed.due()) wake = std::min(wake, *due);
            fd = feed.input();
        }
        const auto wait = std::max(Clock::duration::zero(), wake - now);
        // The publisher waits in whole milliseconds: the rest of a wait shorter than one is slept
        // when nothing is in flight, and otherwise spent looking at the answers, so that a message
        // leaves when it is due, not up to a millisecond later.
        const auto wait_ms = std::chrono::floor<std::chrono::milliseconds>(wait);
        if (wait_ms.count() == 0 && wait > Clock::duration::zero() && publisher.running() == 0 && fd < 0) {
            clock.sleep_for(wait);
            continue;
        }
        done.clear();
        const bool readable = publisher.wait(wait_ms, fd, done);
        if (readable) feed.read();

        now = clock.now();
        for (const auto& d : done) {
            auto it = std::ranges::find(flying, d.tag, &InFlight::tag);
            if (it == flying.end()) continue;
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - it->due).count();
            tally.latency->record(static_cast<std::uint64_t>(std::max<std::int64_t>(0, late)));
            First& f = first[it->device];
            if (!d.error) {
                ++tally.accepted;
                if (f == First::None) f = First::Accepted;
            } else {
                ++tally.failed;
                ++tally.failures[failureKey(d)];
                if (f == First::None && (d.status == 401 || d.status == 403)) {
                    f = First::Refused;
                    ++refused;
                    refusal = refusalWithCause(d.error, d.status);
                }
            }
            *it = flying.back();
            flying.pop_back();
        }
        if (limits.status && console != nullptr && now >= next_status) {
            console->statusLine(tally.status(std::chrono::duration<double>(now - start).count()));
            next_status = now + 1s;
        }
    }
    if (console != nullptr) console->statusDone();
    const auto end = clock.now();
    tally.seconds = std::chrono::duration<double>(end - start).count();
    if (tally.rate_asked) {
        auto cut = stopped_at.value_or(end);
        if (timed) cut = std::min(cut, deadline);
        const std::uint64_t fell_due = feed.dueBefore(cut);
        const std::uint64_t wanted = limits.count != 0 ? std::min(limits.count, fell_due) : fell_due;
        tally.rate_reached = static_cast<double>(tally.sent) >= 0.99 * static_cast<double>(wanted);
    }
    if (refused == keys.size() && tally.accepted == 0 && refusal) return refusal;
    return {};
}

Error finishLoad(Console& console, const Tally& tally, Error stopped) {
    console.logJSON({tally.document()});
    if (stopped) return stopped;
    if (tally.failed == 0) return {};
    return errors::New(std::to_string(tally.failed) + " of " +
                       text::count(tally.sent, "message", "messages") +
                       (tally.failed == 1 ? " was" : " were") + " not accepted");
}

} // namespace qv::cli
