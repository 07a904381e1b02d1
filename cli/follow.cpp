// `messages follow`: polls the message reader and prints each message once, oldest first, as one
// line of compact JSON, or in the format that -F and --fields choose (a header once, then a row a
// message).
//
// What the reader shows: a total and pages in the order of the messages' times, newest first (the
// development platform's order, and the one assumed while the times do not tell) or oldest first.
// A message published with an older time, or by a device whose clock is behind, lands inside what
// was already read, not at the newest end. So the loop keeps the window: the compact texts of the
// newest messages (one page of them) as they stood at the last look. Each look (a round, one per
// --interval) reads the newest messages again, the window plus as many as the total says arrived,
// and tells the new ones by content: a message whose text the window holds (as many times as it
// holds it) was there before; any other one above the window's last message is new. Below the
// window nothing can be told from what was there before (unless the window held every message), so
// what the total says arrived and was not found is counted in one warning, never guessed at.
//
// Bounded whatever the reader says: a round reads at most kRoundPages pages, each at most the
// page cap; a burst beyond a round's reach, or a total no reader holds, is read one window at a
// time (the newest page) with a warning, and so is the round after kCutLooks spoiled ones; a page
// longer than asked is cut to what was asked.
#include "cli/follow.h"

#include "cli/cli.h"
#include "pkg/duration/duration.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <unordered_map>

namespace qv::cli {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using transformers::senml::Message;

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

// Transport failures and the service's 5xx and 429 answers are retried: within the retry window
// (--retry-for) after the first failure of a run of them, the retried requests' own time-outs
// included, with waits that double from the first up to the longest, each drawn between half and
// all of it so that many clients do not come back at once.
constexpr auto kFirstWait = 250ms;
constexpr auto kLongestWait = 5s;
constexpr auto kShortestRetry = 1s;
// The most pages one round reads.
constexpr std::uint64_t kRoundPages = 16;
// Looks in a row that what arrived (or a reader that does not keep its order) spoiled: the next one
// reads only the window, and counts the rest.
constexpr int kCutLooks = 3;
// The size cap of one page, unless QUORVANE_MAX_BODY says less: a page is held while it is read.
constexpr std::uint64_t kPageCap = std::uint64_t{64} << 20;

bool retried(const Error& e) {
    const auto status = sdk::refusalStatus(e);
    return !status || *status >= 500 || *status == 429;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// A message as the loop compares it: the compact text of its record.
std::string compactText(const Message& m) {
    return std::string(transformers::senml::to_json(m).text());
}

// The newest messages as one round read them, newest first, as they stood at the total of its
// first page.
struct Region {
    std::uint64_t total = 0;
    std::vector<Message> messages;
    std::vector<std::string> texts; // their compact texts
    bool whole = false;             // every message the reader holds is in it
    bool clamped = false;           // more were wanted than a round reads: only the newest page was read
    bool broken = false;            // messages were removed while it was read: it tells nothing
    bool cut = false;               // what arrived while it was read kept it from what it wanted: read again
    bool untold = false;            // the first page holds messages, the total says none
};

class Follower {
  public:
    Follower(Context& ctx, Console& console, const Args& args, milliseconds interval,
             std::optional<Clock::time_point> deadline, milliseconds retry_for)
        : ctx_(ctx), console_(console), channel_(args[0]), key_(args[1]), page_(ctx.options.Limit),
          clock_(ctx.clock), interval_(interval), deadline_(deadline), retry_for_(retry_for),
          rng_(std::random_device{}()) {
        const OutputFormat& f = console.format();
        if (!f.fields.empty() || (f.format != OutputKind::json && f.format != OutputKind::ndjson))
            lines_ = std::make_unique<RecordLines>(f, transformers::senml::messageShape(), console.colour(),
                                                   console.width());
        colour_ = console.colour() && f.format == OutputKind::json;
        limits_ = ctx.settings.limits;
        limits_.max_body = limits_.max_body == 0 ? kPageCap : std::min(limits_.max_body, kPageCap);
    }

    // Runs until a stop; the failure that ended it, if one did.
    Error run() {
        auto first = fetch(0, page_);
        if (!first) return first.error();
        learnOrder(*first);
        if (!order_known_ && first->Total > page_) {
            // The oldest message, to compare its time with the newest's.
            auto last = fetch(first->Total - 1, 1);
            if (!last) return last.error();
            if (last->Total == first->Total) learnOrder(*last, &*first);
        }
        if (Error e = look(&*first)) return e;
        while (!stopping()) {
            wait(interval_);
            if (stopping()) break;
            if (Error e = look()) return e;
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

    // One page, retried as said above; the stop ends a run of retries with its last failure. A
    // page longer than asked is cut to what was asked.
    Result<sdk::MessagesPage> fetch(std::uint64_t offset, std::uint64_t limit) {
        std::optional<Clock::time_point> since; // the first failure of this run of them
        Clock::duration backoff = kFirstWait;
        http::Limits limits = limits_;
        for (;;) {
            ctx_.sdk.SetLimits(limits);
            auto p = ctx_.sdk.ReadMessagesPage(channel_, key_, offset, limit);
            if (p) {
                if (since) console_.logWarning("the reader answers again");
                if (p->Messages && p->Messages->size() > limit) p->Messages->resize(limit);
                return p;
            }
            auto now = clock_.now();
            if (!retried(p.error()) || retry_for_ <= Clock::duration::zero() || stopping()) return p;
            if (!since) {
                since = now;
                console_.logWarning(p.error().text() + "; trying again for up to " +
                                    duration::format(retry_for_));
            }
            if (now - *since >= retry_for_) return gaveUp(std::move(p));
            std::uniform_int_distribution<Clock::duration::rep> draw(backoff.count() / 2, backoff.count());
            wait(std::min<Clock::duration>(Clock::duration(draw(rng_)), *since + retry_for_ - now));
            backoff = std::min<Clock::duration>(backoff * 2, kLongestWait);
            // The next attempt has what is left of the window, its time-out included.
            now = clock_.now();
            const auto left = std::chrono::floor<milliseconds>(*since + retry_for_ - now);
            if (stopping()) return p;
            if (left <= milliseconds::zero()) return gaveUp(std::move(p));
            // A retry with less than a quarter of the window left (at most a second) is not made:
            // a request cut to a few milliseconds can only time out, and would report that in place
            // of the service's own failure. The rest of the window is waited out instead.
            if (left < std::min<Clock::duration>(kShortestRetry, retry_for_ / 4)) {
                wait(*since + retry_for_ - now);
                return gaveUp(std::move(p));
            }
            limits.total = limits_.total.count() == 0 ? left : std::min(limits_.total, left);
        }
    }

    // The last failure, once the retry window is over: the warning says what bounded it, since a
    // time-out cut to the rest of the window names the variable of the time-out it shortened.
    Result<sdk::MessagesPage> gaveUp(Result<sdk::MessagesPage> last) {
        console_.logWarning("the reader failed for " + duration::format(retry_for_) +
                            " (--retry-for); giving up");
        return last;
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

    // The newest `want(total)` messages (no more than the reader holds), newest first, read a page
    // at a time; `first`, when given, is the page at offset 0 read already. More than a round
    // reads: only the newest page.
    Result<Region> readNewest(const std::function<std::uint64_t(std::uint64_t)>& want,
                              const sdk::MessagesPage* first = nullptr) {
        Region r;
        std::uint64_t requests = 0;
        auto page = [&](std::uint64_t offset, std::uint64_t limit) -> Result<sdk::MessagesPage> {
            if (first != nullptr && offset == 0 && limit == page_) {
                sdk::MessagesPage p = *first;
                first = nullptr;
                return p;
            }
            first = nullptr;
            ++requests;
            return fetch(offset, limit);
        };
        auto take = [&](sdk::MessagesPage& p, std::size_t from, std::uint64_t most) {
            if (!p.Messages) return std::uint64_t{0};
            std::uint64_t n = 0;
            for (std::size_t i = from; i < p.Messages->size() && n < most; ++i, ++n) {
                r.texts.push_back(compactText((*p.Messages)[i]));
                r.messages.push_back(std::move((*p.Messages)[i]));
            }
            return n;
        };
        const auto size = [](const sdk::MessagesPage& p) -> std::uint64_t {
            return p.Messages ? p.Messages->size() : 0;
        };
        const auto reach = [&](std::uint64_t total) {
            std::uint64_t n = std::min(want(total), total);
            if (n > kRoundPages * page_ || (cuts_ >= kCutLooks && n > page_)) {
                r.clamped = true;
                n = page_;
            }
            return n;
        };

        if (!oldest_first_) {
            // Offsets count from the newest. What arrives while the round reads moves them on by
            // as many as the page's total grew since the offset was reckoned, at the newest end: a
            // page's first messages are then newer than the round (left for the next one) or the
            // last ones read, which they must match.
            auto p = page(0, page_);
            if (!p) return fail(p.error());
            r.total = p->Total;
            r.untold = r.total == 0 && size(*p) > 0;
            const std::uint64_t n = reach(r.total);
            std::uint64_t seen = r.total; // the total of the last page
            std::uint64_t got = take(*p, 0, n);
            bool ended = size(*p) < page_; // a page shorter than asked ends the list (as for --all)
            while (got < n && !ended) {
                if (requests >= kRoundPages || stopping()) {
                    r.cut = true;
                    break;
                }
                const std::uint64_t asked = std::min(page_, n - got);
                p = page(got + (seen - r.total), asked);
                if (!p) return fail(p.error());
                if (p->Total < seen) {
                    r.broken = true; // removed meanwhile: the next round sorts it out
                    break;
                }
                const std::uint64_t moved = p->Total - seen;
                seen = p->Total;
                ended = size(*p) < asked;
                const std::uint64_t before = got;
                for (std::size_t i = 0; i < size(*p) && got < n && !r.cut; ++i) {
                    if (before + i < moved) continue; // newer than the round
                    const std::uint64_t at = before + i - moved;
                    if (at < before)
                        r.cut =
                            compactText((*p->Messages)[i]) != r.texts[at]; // did not land at the newest end
                    else
                        got += take(*p, i, 1);
                }
                if (r.cut) break;
            }
            r.whole = got == r.total;
            return r;
        }

        // Oldest first: offsets count from the oldest, and what arrives goes after the total of
        // the round's first page, so the region stands still.
        const std::uint64_t guess = total_ > window_.size() ? total_ - window_.size() : 0;
        auto p = page(guess, page_);
        if (!p) return fail(p.error());
        r.total = p->Total;
        r.untold = r.total == 0 && size(*p) > 0;
        const std::uint64_t n = reach(r.total), start = r.total - n;
        std::uint64_t offset = guess, asked = page_;
        if (start != guess) {
            offset = start;
            asked = std::min(page_, n);
            p = page(offset, asked);
            if (!p) return fail(p.error());
        }
        std::vector<Message> oldest;
        for (;;) {
            if (p->Total < r.total) {
                r.broken = true;
                return r;
            }
            std::uint64_t got = 0;
            if (p->Messages)
                for (auto& m : *p->Messages) {
                    if (offset + got >= r.total) break;
                    oldest.push_back(std::move(m));
                    ++got;
                }
            offset += got;
            if (offset >= r.total || got < asked) break;
            if (requests > kRoundPages || stopping()) {
                r.cut = true;
                break;
            }
            asked = std::min(page_, r.total - offset);
            p = page(offset, asked);
            if (!p) return fail(p.error());
        }
        r.whole = start == 0 && offset >= r.total;
        for (auto it = oldest.rbegin(); it != oldest.rend(); ++it) {
            r.texts.push_back(compactText(*it));
            r.messages.push_back(std::move(*it));
        }
        return r;
    }

    // The window from a region: its newest page.
    void keepWindow(Region& r) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(page_, r.texts.size()));
        r.texts.resize(n);
        window_ = std::move(r.texts);
        complete_ = r.whole && window_.size() == r.messages.size();
        total_ = r.total;
    }

    // A look at what the reader holds now, and what is new shown. The first one (`first`, the page
    // at offset 0 read already) takes everything stored with --from-start, else only the window. A
    // look that arrivals or removals spoiled changes nothing: the next one reads again.
    Error look(const sdk::MessagesPage* first = nullptr) {
        const bool initial = !looked_;
        const bool all = initial && ctx_.options.FromStart;
        const std::uint64_t known = window_.size();
        auto region = readNewest(
            [&](std::uint64_t total) {
                if (initial) return all ? total : page_;
                return saturatingAdd(known, total > total_ ? total - total_ : 0);
            },
            first);
        if (!region) return region.error();
        if (region->broken || region->cut) {
            ++cuts_;
            return {};
        }
        cuts_ = 0;
        if (region->untold) {
            // Nothing new can be told without the count.
            if (!no_total_said_)
                console_.logWarning(
                    "the reader's pages hold messages but no total; no new message can be told");
            no_total_said_ = true;
            return {};
        }
        if (initial) {
            looked_ = true;
            complete_ = true; // nothing is known yet: whatever the first look finds counts
            if (all)
                showNew(*region, region->total);
            else
                keepWindow(*region);
            return {};
        }
        if (region->total < total_)
            console_.logWarning("the reader's total fell from " + std::to_string(total_) + " to " +
                                std::to_string(region->total) + "; going on after the newest message shown");
        showNew(*region, region->total > total_ ? region->total - total_ : 0);
        return {};
    }

    // The region's messages that the window does not hold, oldest first; the window then moves on.
    // `arrived` is how many the total says came: those not found are said in a warning.
    void showNew(Region& r, std::uint64_t arrived) {
        std::unordered_map<std::string_view, std::size_t> held;
        for (const auto& t : window_)
            ++held[t];
        std::size_t left = window_.size(); // of the window, not yet met
        std::vector<std::size_t> fresh;
        for (std::size_t i = 0; i < r.texts.size(); ++i) {
            if (auto it = held.find(r.texts[i]); it != held.end() && it->second > 0) {
                --it->second;
                --left;
            } else if (left > 0 || complete_) {
                fresh.push_back(i);
            } else {
                break; // below the window: an older message or a new one with an older time
            }
        }
        for (auto it = fresh.rbegin(); it != fresh.rend() && !stopping(); ++it)
            print(r.messages[*it]);
        if (!fresh.empty()) batchDone();
        if (fresh.size() < arrived && !stopping())
            console_.logWarning(text::count(arrived - fresh.size(), "message was", "messages were") +
                                " not shown");
        keepWindow(r);
    }

    // The message's line: its compact JSON (uncoloured in ndjson), or its lines in the format.
    void print(const Message& m) {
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
    milliseconds retry_for_;
    std::mt19937_64 rng_;
    http::Limits limits_; // of every request: the page cap, and the time-outs of the settings
    bool order_known_ = false;
    bool oldest_first_ = false;
    std::vector<std::string> window_; // the newest messages' texts at the last look, newest first
    bool complete_ = false;           // the window held every message the reader had
    std::uint64_t total_ = 0;         // the reader's total at the last look
    std::uint64_t shown_ = 0;
    bool no_total_said_ = false;
    bool looked_ = false; // the first look is done
    int cuts_ = 0;        // spoiled looks in a row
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

// The options, read as the outcome prints, so that their errors go where follow's go: to standard
// error, whatever the format, since standard output carries only the messages.
Result<Outcome> followMessages(Context& ctx, const Args& args) {
    return Outcome::stream([&ctx, &args](Console& console) -> Error {
        console.diagnosticsOnStderr();
        auto interval = parseDuration(ctx.options.Interval, "interval");
        if (!interval) return interval.error();
        std::optional<Clock::time_point> deadline;
        if (!ctx.options.For.empty()) {
            auto d = parseDuration(ctx.options.For, "for");
            if (!d) return d.error();
            deadline = ctx.clock.now() + *d;
        }
        // 0 gives up at the first failure.
        milliseconds retry_for{0};
        if (auto zero = duration::parse(ctx.options.RetryFor);
            !zero || *zero != std::chrono::nanoseconds::zero()) {
            auto d = parseDuration(ctx.options.RetryFor, "retry-for");
            if (!d) return d.error();
            retry_for = *d;
        }
        if (ctx.options.Limit == 0) return errors::New("the page size (-l) must be at least 1");
        StopSignals signals;
        if (console.showsProgress()) console.logStatus("following " + args[0] + " (Ctrl-C to stop)");
        Follower f(ctx, console, args, *interval, deadline, retry_for);
        return f.run();
    });
}

} // namespace qv::cli
