/*
 * Joins one random entry from each of two fixed word lists with an underscore, drawing both from
 * the generator's single engine, whose state carries over from call to call.
 */
#include "pkg/namegen/namegen.h"

#include <array>
#include <string_view>

namespace qv::namegen {

namespace {

// Our own lists: weather, light and landscape words, and surnames of made-up cartographers.
constexpr std::array<std::string_view, 48> kAdjectives = {
    "amber",   "ashen", "balmy",  "blustery", "brisk",   "cobalt",  "copper",  "crimson", "dappled", "dusky",
    "dewy",    "ember", "fallow", "foggy",    "frosted", "gilded",  "glacial", "granite", "hazel",   "hushed",
    "indigo",  "ivory", "jagged", "lofty",    "lunar",   "marbled", "misty",   "mossy",   "nimble",  "ochre",
    "pebbled", "quiet", "russet", "sandy",    "silver",  "slaty",   "snowy",   "sooty",   "stormy",  "sunlit",
    "tawny",   "tidal", "umber",  "velvet",   "verdant", "windy",   "wintry",  "zesty",
};

// The size must match the entries: a surplus word fails to compile, but a missing one leaves an
// empty view that name() could pick.
constexpr std::array<std::string_view, 48> kSurnames = {
    "abernethy", "ashcombe",  "bellweather", "blackwood", "brannock", "carrow",    "castellan", "corbin",
    "dunmore",   "elsworth",  "fairbairn",   "fenwick",   "garroway", "greaves",   "halloran",  "harrow",
    "hollis",    "inchcape",  "jessop",      "kettering", "kinsale",  "lanyon",    "larkin",    "mallory",
    "marwick",   "nettleton", "oakhurst",    "orrin",     "pennick",  "quarrier",  "radley",    "renwick",
    "saltmarsh", "selwyn",    "tamsin",      "thorburn",  "tregarth", "ulverston", "varley",    "wardell",
    "westerby",  "whitlock",  "yarrow",      "yelland",   "zennor",   "brackley",  "cadogan",   "dorrance",
};

} // namespace

Generator::Generator() : rng_(std::random_device{}()) {}

// Equal seeds give equal name sequences within one standard library; the distributions' algorithm
// differs between implementations.
Generator::Generator(std::uint64_t seed) : rng_(seed) {}

std::string Generator::name() {
    // Both bounds are inclusive, so 48 entries give indices 0 to 47.
    std::uniform_int_distribution<std::size_t> adj(0, kAdjectives.size() - 1);
    std::uniform_int_distribution<std::size_t> sur(0, kSurnames.size() - 1);
    std::string out(kAdjectives[adj(rng_)]);
    out += '_';
    // Drawn in a later statement than the adjective, which fixes the order; swapping them would
    // change every seeded sequence.
    out += kSurnames[sur(rng_)];
    return out;
}

} // namespace qv::namegen
