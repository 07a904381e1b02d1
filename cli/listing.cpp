#include "cli/listing.h"

#include "cli/cli.h"
#include "cli/follow.h"
#include "cli/format_rows.h"
#include "cli/spool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

namespace qv::cli {

namespace {

// What changed while a listing was read, for its one warning line.
struct Changes {
    std::uint64_t first_total = 0, last_total = 0;
    bool moved = false;
    std::uint64_t short_at = 0; // the offset after a page that came back short before the total
    bool came_short = false;
    std::uint64_t twice = 0; // entries seen again (and shown once)
    bool repeated = false;   // pages of entries already seen, one after another: the reading stopped
    bool grew = false;       // the total stayed ahead: the reading stopped a page past the first total
    std::uint64_t kept = 0;  // how many entries were kept then

    std::string text() const {
        std::vector<std::string> what;
        if (moved)
            what.push_back("its total went from " + std::to_string(first_total) + " to " +
                           std::to_string(last_total));
        if (came_short) what.push_back("a page came back short at offset " + std::to_string(short_at));
        if (repeated)
            what.push_back("pages held only entries already shown, so the reading stopped at offset " +
                           std::to_string(short_at));
        if (grew)
            what.push_back("it kept growing, so the reading stopped after " + std::to_string(kept) +
                           " entries, a page past its first total of " + std::to_string(first_total));
        if (twice != 0)
            what.push_back(std::to_string(twice) + (twice == 1 ? " entry" : " entries") + " came twice and " +
                           (twice == 1 ? "is" : "are") + " shown once");
        std::string s;
        for (std::size_t i = 0; i < what.size(); ++i)
            s += (i == 0 ? "" : "; ") + what[i];
        return s;
    }
};

// The hashes of the entries a listing has taken, in one flat table (open addressing, linear
// probing, at most three quarters full): 11 to 21 bytes an entry, where a set of nodes takes about
// 40, so the memory of a long --all stays close to that of one page.
class SeenHashes {
  public:
    // True when `h` was not there before (it is now).
    bool insert(std::uint64_t h) {
        if (h == 0) h = 1; // 0 marks a free slot
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i] == h) return false;
            if (slots_[i] == 0) {
                slots_[i] = h;
                ++size_;
                return true;
            }
        }
    }

  private:
    void grow() {
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
        size_ = 0;
        for (const std::uint64_t h : old)
            if (h != 0) insert(h);
    }

    std::vector<std::uint64_t> slots_; // a power of two of them
    std::size_t size_ = 0;
};

// Takes an entry that the listing keeps (in the spool, or printed at once).
using Take = std::function<Error(const Entry&)>;
// Told after each page how many entries were kept and what the total is.
using Progress = std::function<void(std::uint64_t kept, std::uint64_t total)>;

// The entries of every page from `start` on, each handed to `take` once, and what changed on the
// way; how many were kept. A listing whose total stays ahead of the reading (a service that grows
// as fast as it is read, or lies) is read no further than a page past the total first seen, so it
// ends, and no more entries than that are kept.
Result<std::uint64_t> readAll(const PageFetch& fetch, std::uint64_t start, std::uint64_t limit,
                              const Take& take, const Progress& progress, Changes& changes) {
    // Entries already taken, by a hash of their identifier (or, for records without one, of their
    // text: two equal messages are both shown unless the listing moved while it was read).
    SeenHashes seen;
    std::uint64_t at = start, count = 0, most = 0;
    // A service that answers every offset with the same entries would be read to its total, which
    // need not end: three pages in a row without a new entry stop the reading.
    constexpr int kStalePages = 3;
    int stale = 0;
    for (bool first = true;; first = false) {
        auto page = fetch(at, limit);
        if (!page) return fail(page.error());
        if (first) {
            changes.first_total = page->total;
            const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            most = page->total > max - limit ? max : page->total + limit;
        }
        changes.last_total = page->total;
        changes.moved = changes.moved || page->total != changes.first_total;
        const std::uint64_t before = count;
        for (const Entry& e : page->entries) {
            if (count == most) break;
            const bool has_id = !e.id.empty();
            const bool fresh = seen.insert(std::hash<std::string_view>{}(has_id ? e.id : e.text));
            if (!fresh && (has_id || changes.moved)) {
                ++changes.twice;
                continue;
            }
            if (Error err = take(e)) return fail(err);
            ++count;
        }
        if (progress) progress(count, page->total);
        const std::uint64_t n = page->entries.size();
        at += n;
        stale = n != 0 && count == before ? stale + 1 : 0;
        if (stale == kStalePages) {
            changes.repeated = true;
            changes.short_at = at;
            return count;
        }
        if (n < limit) {
            if (at < page->total) {
                changes.came_short = true;
                changes.short_at = at;
            }
            return count;
        }
        if (at >= page->total) return count;
        if (at >= most) {
            changes.grew = true;
            changes.kept = count;
            return count;
        }
    }
}

// "fetched N of TOTAL things" on a terminal's standard error, once the listing has run a second,
// at most a few times a second.
class ProgressLine {
  public:
    ProgressLine(Console& console, Clock& clock, std::string_view what)
        : console_(console), clock_(clock), what_(what), started_(clock.now()) {}
    ~ProgressLine() { console_.progressDone(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void operator()(std::uint64_t kept, std::uint64_t total) {
        if (!console_.showsProgress()) return;
        const auto now = clock_.now();
        if (now - started_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(200)) return;
        shown_ = now;
        console_.progress("fetched " + std::to_string(kept) + " of " + std::to_string(total) + " " +
                          std::string(what_));
    }

  private:
    Console& console_;
    Clock& clock_;
    std::string_view what_;
    Clock::time_point started_, shown_{};
};

void warnOfChanges(Console& console, const Changes& changes) {
    if (const std::string what = changes.text(); !what.empty())
        console.logWarning("the listing changed while it was read: " + what);
}

// Reads every page and prints the listing through the format's printer; the failure that stopped
// it. Lines (ListingPass::AsItComes) are written as each page arrives, so a failed page leaves the
// lines of the pages before it, whole; the other formats read the entries into the spool (a table
// measuring them on the way) and print once every page is in.
Error printAll(Context& ctx, Console& console, const Listing& listing, const PageFetch& fetch) {
    const std::uint64_t start = ctx.options.Offset, limit = ctx.options.Limit;
    if (limit == 0) return errors::New("the page size (-l) must be at least 1");
    ProgressLine progress(console, ctx.clock, listing.key);
    const std::unique_ptr<Printer> printer = console.printer();
    RecordRun run{listing.element, listing.key, start, 0, listing.empty_left_out};
    Changes changes;
    if (printer->listing() == ListingPass::AsItComes) {
        printer->begin(run);
        const Take take = [&](const Entry& e) -> Error {
            auto body = json::body_of(e.text);
            if (!body) return body.error();
            printer->record(*body);
            return {};
        };
        auto count = readAll(
            fetch, start, limit, take,
            [&](std::uint64_t kept, std::uint64_t total) {
                console.flush();
                progress(kept, total);
            },
            changes);
        if (!count) return count.error();
        printer->end();
        warnOfChanges(console, changes);
        return {};
    }
    auto spool = Spool::open();
    if (!spool) return spool.error();
    const bool measured = printer->listing() == ListingPass::Measured;
    const Take take = [&](const Entry& e) -> Error {
        if (measured) {
            auto body = json::body_of(e.text);
            if (!body) return body.error();
            printer->measure(listing.element, *body);
        }
        return (*spool)->add(e.text);
    };
    auto count = readAll(fetch, start, limit, take, std::ref(progress), changes);
    if (!count) return count.error();
    console.progressDone();
    warnOfChanges(console, changes);
    run.count = *count;
    printer->begin(run);
    const Error failed = (*spool)->each([&](std::string_view line) -> Error {
        auto body = json::body_of(line);
        if (!body) return body.error();
        printer->record(*body);
        return {};
    });
    printer->end();
    return failed;
}

} // namespace

Outcome listAll(Context& ctx, Listing listing, PageFetch fetch) {
    return Outcome::stream([&ctx, listing, fetch = std::move(fetch)](Console& console) {
        return printAll(ctx, console, listing, fetch);
    });
}

} // namespace qv::cli
