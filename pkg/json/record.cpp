/*
 * Prepares, once for each record shape, the tables that reading and printing consult for every
 * member. The constructor first derives the key texts and prefixes, then the printed order, and
 * last searches for a hash that gives each field its own slot. That search reads the prefixes and
 * alike_keys, so it has to stay behind them.
 */
#include "pkg/json/record.h"

#include "pkg/json/detail.h"
#include "pkg/json/walker.h"
#include "pkg/text/text.h"

#include <algorithm>

namespace qv::json {

using detail::kCaseBits;
using detail::key_prefix;

Shape::Shape(std::string_view what, std::vector<ShapeField> fields) : what(what), fields(std::move(fields)) {
    for (const ShapeField& f : this->fields) {
        // Bit 0 of style is colour and 2 or more is compact, so style 3 is both.
        for (std::size_t style = 0; style < printed.size(); ++style)
            detail::write_key(printed[style].emplace_back(), f.key, (style & 1) != 0, style >= 2);
        prefixes.push_back(key_prefix(f.key));
        // The key, its closing quote, and room to read 40 bytes (see same_key).
        std::string& q = quoted_keys.emplace_back(f.key);
        q += '"';
        q.resize(std::max<std::size_t>(q.size(), 40), '\0');
    }
    for (std::size_t i = 0; i < this->fields.size(); ++i)
        for (std::size_t j = i + 1; j < this->fields.size(); ++j)
            alike_keys = alike_keys || qv::text::iequals(this->fields[i].key, this->fields[j].key);
    for (std::size_t i = 0; i < this->fields.size(); ++i)
        sorted.push_back(i);
    std::sort(sorted.begin(), sorted.end(),
              [&](std::size_t a, std::size_t b) { return this->fields[a].key < this->fields[b].key; });
    // Odd multipliers in turn until one puts every field in a slot of its own.
    if (alike_keys || this->fields.size() >= slots.size()) return;
    // The step is even, so m stays odd and a multiplier under trial is never 0, which is left to
    // mean failure.
    std::uint64_t m = 0x9E3779B97F4A7C15;
    for (int attempt = 0; attempt < 4096 && multiplier == 0; ++attempt, m += 0x632BE59BD9B4E01A) {
        multiplier = m | 1;
        slots.fill(0);
        for (std::size_t i = 0; i < this->fields.size() && multiplier != 0; ++i) {
            std::uint8_t& s = slots[slot(prefixes[i] | kCaseBits, this->fields[i].key.size())];
            // A taken slot ends this attempt, and the outer loop goes on with the next multiplier.
            if (s != 0) multiplier = 0;
            s = static_cast<std::uint8_t>(i + 1);
        }
    }
    // A failed last attempt leaves entries behind; with multiplier 0, field_of_key compares the
    // fields one by one instead.
    if (multiplier == 0) slots.fill(0);
}

} // namespace qv::json
