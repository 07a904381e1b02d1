#include "cli/listing.h"

#include "cli/cli.h"
#include "cli/spool.h"

#include <algorithm>
#include <array>
#include <unordered_set>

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

    std::string text() const {
        std::vector<std::string> what;
        if (moved)
            what.push_back("its total went from " + std::to_string(first_total) + " to " +
                           std::to_string(last_total));
        if (came_short) what.push_back("a page came back short at offset " + std::to_string(short_at));
        if (repeated)
            what.push_back("pages held only entries already shown, so the reading stopped at offset " +
                           std::to_string(short_at));
        if (twice != 0)
            what.push_back(std::to_string(twice) + (twice == 1 ? " entry" : " entries") + " came twice and " +
                           (twice == 1 ? "is" : "are") + " shown once");
        std::string s;
        for (std::size_t i = 0; i < what.size(); ++i)
            s += (i == 0 ? "" : "; ") + what[i];
        return s;
    }
};

// The entries of every page from `start` on, each kept once in the spool, and what changed on the
// way; how many were kept.
Result<std::uint64_t> readAll(const PageFetch& fetch, std::uint64_t start, std::uint64_t limit, Spool& spool,
                              Changes& changes) {
    // Entries already taken, by a hash of their identifier (or, for records without one, of their
    // text: two equal messages are both shown unless the listing moved while it was read).
    std::unordered_set<std::size_t> seen;
    std::uint64_t at = start, count = 0;
    // A service that answers every offset with the same entries would be read to its total, which
    // need not end: three pages in a row without a new entry stop the reading.
    constexpr int kStalePages = 3;
    int stale = 0;
    for (bool first = true;; first = false) {
        auto page = fetch(at, limit);
        if (!page) return fail(page.error());
        if (first) changes.first_total = page->total;
        changes.last_total = page->total;
        changes.moved = changes.moved || page->total != changes.first_total;
        const std::uint64_t before = count;
        for (const Entry& e : page->entries) {
            const bool has_id = !e.id.empty();
            const bool fresh = seen.insert(std::hash<std::string_view>{}(has_id ? e.id : e.text)).second;
            if (!fresh && (has_id || changes.moved)) {
                ++changes.twice;
                continue;
            }
            if (Error err = spool.add(e.text)) return fail(err);
            ++count;
        }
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
    }
}

// The listing as one document: its list, the entries from the spool, and its counters.
Error printListing(Console& console, const Listing& listing, Spool& spool, std::uint64_t start,
                   std::uint64_t count) {
    // The members sorted by key, as every object prints.
    std::array<std::string_view, 4> keys{listing.key, "limit", "offset", "total"};
    std::ranges::sort(keys);
    Error failed;
    console.logDocument([&](json::Printer& p) {
        p.begin_object();
        for (std::string_view k : keys) {
            if (k == listing.key) {
                if (count == 0 && listing.empty_left_out) continue;
                p.key(k);
                p.begin_array();
                failed = spool.each([&](std::string_view line) -> Error {
                    auto body = json::body_of(line);
                    if (!body) return body.error();
                    p.value(*body, {&listing.element});
                    return {};
                });
                p.end();
                continue;
            }
            p.key(k);
            p.number(k == "offset" ? start : count);
        }
        p.end();
    });
    return failed;
}

// Reads every page and prints the listing; the failure that stopped it.
Error printAll(Context& ctx, Console& console, const Listing& listing, const PageFetch& fetch) {
    const std::uint64_t start = ctx.options.Offset, limit = ctx.options.Limit;
    if (limit == 0) return errors::New("the page size (-l) must be at least 1");
    auto spool = Spool::open();
    if (!spool) return spool.error();
    Changes changes;
    auto count = readAll(fetch, start, limit, **spool, changes);
    if (!count) return count.error();
    if (const std::string what = changes.text(); !what.empty())
        console.logWarning("the listing changed while it was read: " + what);
    return printListing(console, listing, **spool, start, *count);
}

} // namespace

Outcome listAll(Context& ctx, Listing listing, PageFetch fetch) {
    return Outcome::stream([&ctx, listing, fetch = std::move(fetch)](Console& console) {
        return printAll(ctx, console, listing, fetch);
    });
}

} // namespace qv::cli
