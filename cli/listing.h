// --all: a listing read page after page and printed as one document shaped like a page.
#pragma once

#include "cli/outcome.h"
#include "pkg/errors/errors.h"
#include "pkg/json/record.h"
#include "pkg/sdk/sdk.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

struct Context;

// One entry of a page: its identifier (empty for records without one) and its compact JSON.
struct Entry {
    std::string id;
    std::string text;
};

struct EntriesPage {
    std::uint64_t total = 0;
    std::vector<Entry> entries;
};

// Reads the page of `limit` entries at `offset`.
using PageFetch = std::function<Result<EntriesPage>(std::uint64_t offset, std::uint64_t limit)>;

// What the document looks like: the key of its list, how an entry prints, and whether a list
// without entries is left out (as a page of messages leaves it out) rather than shown as [].
struct Listing {
    std::string_view key;
    const json::Shape& element;
    bool empty_left_out = false;
};

// Fetches from -o on, -l entries a page, until the total is reached or a page comes back short,
// and prints one document: the list holding each entry once in the service's order, "offset" the
// starting offset, "limit" and "total" the number of entries printed. A listing that changed while
// it was read gets one warning line saying how; a failed page prints its error and nothing else.
// The outcome prints as it reads, with `ctx` and what `fetch` holds on to still alive.
Outcome listAll(Context& ctx, Listing listing, PageFetch fetch);

// The entries of a typed page: each record's compact JSON and its "ID", where it has one.
template <class P> Result<EntriesPage> pageOf(Result<P> page) {
    if (!page) return fail(page.error());
    EntriesPage p{.total = page->Total, .entries = {}};
    const auto& list = [&]() -> const auto& {
        if constexpr (requires { page->Things; })
            return page->Things;
        else if constexpr (requires { page->Channels; })
            return page->Channels;
        else
            return page->Messages;
    }
    ();
    if (!list) return p;
    p.entries.reserve(list->size());
    for (const auto& r : *list) {
        std::string id;
        if constexpr (requires { r.ID; }) id = r.ID;
        std::string text;
        write_json(text, r);
        p.entries.push_back(Entry{std::move(id), std::move(text)});
    }
    return p;
}

// The error of --all where no list is asked for (a thing or channel by its identifier).
inline Error allNeedsAList() {
    return errors::New("--all lists every page: use it with \"get all\"");
}

} // namespace qv::cli
