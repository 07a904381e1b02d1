// `messages follow`: polls the message reader and prints each message once, oldest first, as one
// line of compact JSON, or in the format that -F and --fields choose (a header once, then a row a
// message).
//
// What is new is told from the reader's total alone: message k (counting from the oldest, from 0)
// is the k-th the reader holds, and the messages not yet shown are those from `next` up to the
// total. Where a message stands in a page depends on the reader's order, which the records' times
// tell: newest first (the order of the development platform, and the one assumed while the times
// do not tell), message k is at offset total - 1 - k; oldest first, at offset k. Messages that
// arrive while a burst is read move the newest-first offsets on; each page's own total says by how
// much, and a page read at a total that moved is read again.
#include "cli/follow.h"

#include "cli/cli.h"
#include "pkg/duration/duration.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <ctime>
#include <limits>
#include <optional>
#include <random>

namespace qv::cli {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

volatile std::sig_atomic_t stop_flag = 0;

extern "C" void on_stop_signal(int sig) {
    if (stop_flag != 0) {
        // The second one: as if no handler had been there.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    stop_flag = 1;
}

class SystemClock final : public Clock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override {
        const auto until = now() + d;
        while (!StopSignals::requested()) {
            const auto left = until - now();
            if (left <= duration::zero()) return;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            // A signal ends the wait early (EINTR); the loop looks at the stop request again.
            ::nanosleep(&ts, nullptr);
        }
    }
};

// Transport failures and the service's 5xx and 429 answers are retried: for this long after the
// first failure of a run of them, with waits that double from the first up to the longest, each
// drawn between half and all of it so that many clients do not come back at once.
constexpr auto kRetryFor = 30s;
constexpr auto kFirstWait = 250ms;
constexpr auto kLongestWait = 5s;
// A burst read again this many times because more kept arriving: the rest is skipped, and said so.
constexpr int kRereads = 16;

bool retried(const Error& e) {
    const auto status = sdk::refusalStatus(e);
    return !status || *status >= 500 || *status == 429;
}

class Follower {
  public:
    Follower(Context& ctx, Console& console, const Args& args, milliseconds interval,
             std::optional<Clock::time_point> deadline)
        : ctx_(ctx), console_(console), channel_(args[0]), key_(args[1]), page_(ctx.options.Limit),
          clock_(ctx.clock), interval_(interval), deadline_(deadline), rng_(std::random_device{}()) {
        const OutputFormat& f = console.format();
        if (!f.fields.empty() || (f.format != OutputKind::json && f.format != OutputKind::ndjson))
            lines_ = std::make_unique<RecordLines>(f, transformers::senml::messageShape(), console.colour(),
                                                   console.width());
        colour_ = console.colour() && f.format == OutputKind::json;
    }

    // Runs until a stop; the failure that ended it, if one did.
    Error run() {
        auto first = fetch(0, page_);
        if (!first) return first.error();
        total_ = first->Total;
        learnOrder(*first);
        if (!order_known_ && total_ > page_) {
            // The oldest message, to compare its time with the newest's.
            auto last = fetch(total_ - 1, 1);
            if (!last) return last.error();
            if (last->Total == total_) learnOrder(*last, &*first);
        }
        if (ctx_.options.FromStart) {
            next_ = 0;
            if (Error e = show(total_)) return e;
        } else {
            next_ = total_;
            noteNewest(*first);
        }
        while (!stopping()) {
            wait(interval_);
            if (stopping()) break;
            if (Error e = poll()) return e;
        }
        return {};
    }

  private:
    bool stopping() const {
        return StopSignals::requested() || (deadline_ && clock_.now() >= *deadline_) ||
               (ctx_.options.Count != 0 && shown_ >= ctx_.options.Count) || console_.write_errno() != 0;
    }

    // Waits, but not past the deadline.
    void wait(Clock::duration d) {
        if (deadline_) d = std::min<Clock::duration>(d, *deadline_ - clock_.now());
        if (d > Clock::duration::zero()) clock_.sleep_for(d);
    }

    // One page, retried as said above; the stop ends a run of retries with its last failure.
    Result<sdk::MessagesPage> fetch(std::uint64_t offset, std::uint64_t limit) {
        if (cached_ && cached_offset_ == offset && cached_->Messages && cached_->Messages->size() >= limit) {
            sdk::MessagesPage p = *cached_;
            p.Messages->resize(limit);
            return p;
        }
        std::optional<Clock::time_point> since; // the first failure of this run of them
        Clock::duration backoff = kFirstWait;
        for (;;) {
            auto p = ctx_.sdk.ReadMessagesPage(channel_, key_, offset, limit);
            if (p) {
                if (since) console_.logWarning("the reader answers again");
                return p;
            }
            const auto now = clock_.now();
            if (!retried(p.error()) || (since && now - *since >= kRetryFor) || stopping()) return p;
            if (!since) {
                since = now;
                console_.logWarning(p.error().text() + "; trying again for up to " + duration::format(kRetryFor));
            }
            std::uniform_int_distribution<Clock::duration::rep> draw(backoff.count() / 2, backoff.count());
            wait(std::min<Clock::duration>(Clock::duration(draw(rng_)), *since + kRetryFor - now));
            backoff = std::min<Clock::duration>(backoff * 2, kLongestWait);
        }
    }

    // The order, from the times of the first and the last message of a page (or, with `before`,
    // of the first of that page and the last of this one), once they differ.
    void learnOrder(const sdk::MessagesPage& p, const sdk::MessagesPage* before = nullptr) {
        if (order_known_ || !p.Messages || p.Messages->empty()) return;
        const sdk::MessagesPage& head = before != nullptr ? *before : p;
        if (!head.Messages || head.Messages->empty()) return;
        const double first = head.Messages->front().Time, last = p.Messages->back().Time;
        if (first == last) return;
        order_known_ = true;
        oldest_first_ = first < last;
    }

    void noteNewest(const sdk::MessagesPage& p) {
        if (!p.Messages) return;
        for (const auto& m : *p.Messages)
            newest_ = std::max(newest_, m.Time);
    }

    // A look at what the reader holds now, and what is new shown.
    Error poll() {
        const std::uint64_t at = oldest_first_ ? next_ : 0;
        auto probe = fetch(at, page_);
        if (!probe) return probe.error();
        learnOrder(*probe);
        if (probe->Total == 0 && probe->Messages && !probe->Messages->empty() && !no_total_said_) {
            // Nothing new can be told without the count.
            no_total_said_ = true;
            console_.logWarning("the reader's pages hold messages but no total; no new message can be told");
        }
        total_ = probe->Total;
        if (total_ < next_) {
            if (Error e = reanchor()) return e;
        } else {
            cached_ = &*probe;
            cached_offset_ = at;
        }
        Error e = show(total_);
        cached_ = nullptr;
        return e;
    }

    // The total fell below what was shown: the reader removed messages. The new ones are then
    // told by their times: those later than the newest shown.
    Error reanchor() {
        console_.logWarning("the reader's total fell from " + std::to_string(next_) + " to " +
                            std::to_string(total_) + "; going on after the newest message shown");
        if (total_ == 0) {
            next_ = 0;
            return {};
        }
        const std::uint64_t n = std::min(page_, total_);
        auto p = fetch(oldest_first_ ? total_ - n : 0, n);
        if (!p) return p.error();
        total_ = p->Total;
        std::uint64_t later = 0;
        if (p->Messages)
            for (const auto& m : *p->Messages)
                later += m.Time > newest_ ? 1 : 0;
        next_ = total_ - std::min(later, total_);
        return {};
    }

    // Messages next_ .. end-1, oldest first, a page at a time.
    Error show(std::uint64_t end) {
        std::uint64_t seen = total_; // the total at which the offsets are reckoned
        int rereads = 0;
        while (next_ < end && !stopping()) {
            const std::uint64_t n = std::min(page_, end - next_);
            const std::uint64_t offset = oldest_first_ ? next_ : seen - next_ - n;
            auto p = fetch(offset, n);
            if (!p) return p.error();
            if (p->Total < seen) {
                // Removed while read: the next look sorts it out.
                total_ = p->Total;
                return {};
            }
            if (p->Total > seen && !oldest_first_) {
                // More arrived: every offset moved on by as many.
                seen = p->Total;
                cached_ = nullptr;
                if (++rereads <= kRereads) continue;
                // Arriving faster than they can be read: skip to what is there now.
                console_.logWarning(std::to_string(end - next_) + " messages were not shown");
                next_ = end;
                return {};
            }
            rereads = 0;
            std::vector<transformers::senml::Message> got =
                p->Messages ? std::move(*p->Messages) : std::vector<transformers::senml::Message>{};
            if (got.size() > n) got.resize(n);
            if (got.size() < n)
                console_.logWarning(std::to_string(n - got.size()) + " messages were not shown");
            if (!oldest_first_) std::ranges::reverse(got);
            next_ += n - got.size();
            for (const auto& m : got) {
                if (stopping()) break;
                print(m);
                ++next_;
            }
            batchDone();
        }
        return {};
    }

    // The message's line: its compact JSON (uncoloured in ndjson), or its lines in the format.
    void print(const transformers::senml::Message& m) {
        line_.clear();
        const json::RawJson v = transformers::senml::to_json(m);
        if (lines_) {
            // A flat record of texts and numbers: its body always reads as a message.
            auto body = json::body_of(v.text());
            if (body && !json::check(*body, {&transformers::senml::messageShape()}))
                logLines(lines_->add(*body));
        } else {
            // A flat record of texts and numbers: it prints whatever its content.
            (void)json::print(v, {line_}, {.colour = colour_, .spacing = json::Spacing::Compact});
            console_.logLine(line_);
        }
        newest_ = std::max(newest_, m.Time);
        ++shown_;
    }

    // The end of the messages read at once: what the format held back until then.
    void batchDone() {
        if (lines_) logLines(lines_->batchDone());
    }

    // Lines that end in a line feed, written at once.
    void logLines(std::string_view text) {
        if (!text.empty()) console_.logLine(text.substr(0, text.size() - 1));
    }

    Context& ctx_;
    Console& console_;
    const std::string& channel_;
    const std::string& key_;
    std::uint64_t page_;
    Clock& clock_;
    milliseconds interval_;
    std::optional<Clock::time_point> deadline_;
    std::mt19937_64 rng_;
    bool order_known_ = false;
    bool oldest_first_ = false;
    std::uint64_t next_ = 0;  // the message to show next, counted from the oldest
    std::uint64_t total_ = 0; // the reader's total when last read
    double newest_ = -std::numeric_limits<double>::infinity();
    std::uint64_t shown_ = 0;
    bool no_total_said_ = false;
    const sdk::MessagesPage* cached_ = nullptr; // the page of the look, reused by the burst it finds
    std::uint64_t cached_offset_ = 0;
    std::string line_;
    std::unique_ptr<RecordLines> lines_; // a format of columns or chosen members
    bool colour_ = false;                // the lines of compact JSON coloured
};

} // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

namespace {
struct sigaction previous[2];
} // namespace

StopSignals::StopSignals() {
    stop_flag = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait ends at once
    ::sigaction(SIGINT, &sa, &previous[0]);
    ::sigaction(SIGTERM, &sa, &previous[1]);
}

StopSignals::~StopSignals() {
    ::sigaction(SIGINT, &previous[0], nullptr);
    ::sigaction(SIGTERM, &previous[1], nullptr);
}

bool StopSignals::requested() {
    return stop_flag != 0;
}

// The longest --for and --interval.
constexpr std::chrono::days kLongestRun{100};

Result<milliseconds> parseDuration(std::string_view text, std::string_view option) {
    const auto bad = [&](std::string_view why) {
        return fail(errors::New("invalid duration \"" + std::string(text) + "\" for --" +
                                std::string(option) + ": " + std::string(why)));
    };
    auto d = duration::parse(text);
    if (!d) return bad(d.error().text());
    if (*d > kLongestRun) return bad("longer than " + std::to_string(kLongestRun.count()) + " days");
    if (*d < 1ms) return bad("shorter than a millisecond");
    // To the nearest millisecond, a half rounding up.
    return std::chrono::duration_cast<milliseconds>(*d + 500us);
}

Result<Outcome> followMessages(Context& ctx, const Args& args) {
    auto interval = parseDuration(ctx.options.Interval, "interval");
    if (!interval) return fail(interval.error());
    std::optional<Clock::time_point> deadline;
    if (!ctx.options.For.empty()) {
        auto d = parseDuration(ctx.options.For, "for");
        if (!d) return fail(d.error());
        deadline = ctx.clock.now() + *d;
    }
    if (ctx.options.Limit == 0) return fail(errors::New("the page size (-l) must be at least 1"));
    return Outcome::stream([&ctx, &args, interval = *interval, deadline](Console& console) {
        StopSignals signals;
        Follower f(ctx, console, args, interval, deadline);
        return f.run();
    });
}

} // namespace qv::cli
