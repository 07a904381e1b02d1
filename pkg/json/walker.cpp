#include "pkg/json/walker.h"

#include "pkg/json/detail.h"
#include "pkg/text/text.h"

#include <algorithm>

namespace qv::json::detail {

namespace {

int hex4_at(std::string_view s, std::size_t i) {
    return i + 4 > s.size() ? -1 : hex4(s.data() + i);
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string_view Walker::keep(std::string_view s) {
    if (s.empty()) return {};
    while (scratch_block_ < scratch_.size() && scratch_[scratch_block_].capacity() - scratch_at_ < s.size()) {
        ++scratch_block_;
        scratch_at_ = 0;
    }
    if (scratch_block_ == scratch_.size()) {
        // Never grown past its capacity, so views into a block stay valid.
        scratch_.emplace_back();
        scratch_.back().reserve(std::max<std::size_t>(s.size(), 1 << 16));
        scratch_at_ = 0;
    }
    std::string& block = scratch_[scratch_block_];
    if (block.size() < scratch_at_ + s.size()) block.resize(scratch_at_ + s.size());
    std::memcpy(block.data() + scratch_at_, s.data(), s.size());
    std::string_view kept(block.data() + scratch_at_, s.size());
    scratch_at_ += s.size();
    return kept;
}

std::string_view Walker::shown(std::string_view key) {
    const std::string_view s = shown_key(key, tmp_);
    return s.data() == key.data() ? key : keep(s);
}

void unescape(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = raw[++i];
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            int u = hex4_at(raw, i + 1);
            i += 4;
            std::uint32_t cp = static_cast<std::uint32_t>(u);
            if (u >= 0xD800 && u <= 0xDBFF) {
                int lo =
                    i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' ? hex4_at(raw, i + 3) : -1;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                         (static_cast<std::uint32_t>(lo) - 0xDC00);
                    i += 6;
                } else {
                    cp = 0xFFFD;
                }
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                cp = 0xFFFD;
            }
            put_utf8(out, cp);
            break;
        }
        default: // " \ /
            out += e;
        }
    }
}

const char* kind_of(char c) {
    switch (c) {
    case '{':
        return "an object";
    case '[':
        return "an array";
    case '"':
        return "a string";
    case 't':
    case 'f':
        return "a boolean";
    case 'n':
        return "null";
    default:
        return "a number";
    }
}

namespace {

// Members in printed order: keys in byte order as shown, equal shown keys by key; a stable sort,
// so that repeated keys keep their order.
bool printed_before(const Member& x, const Member& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (int c = x.shown.compare(y.shown)) return c < 0;
    return x.key < y.key;
}

} // namespace

// Sorts members as the printer does (keys in byte order as shown, ties in their order) and keeps,
// of members with the same key, the last value at the place of the first, as parse does. Objects
// are mostly small: an insertion sort over them costs less than a general one.
void sort_members(std::vector<Member>& m, std::size_t first) {
    auto b = m.begin() + static_cast<std::ptrdiff_t>(first);
    if (m.size() - first > 32) {
        std::stable_sort(b, m.end(), printed_before);
    } else {
        for (std::size_t i = first + 1; i < m.size(); ++i) {
            if (!printed_before(m[i], m[i - 1])) continue;
            const Member x = m[i];
            std::size_t j = i;
            do {
                m[j] = m[j - 1];
                --j;
            } while (j > first && printed_before(x, m[j - 1]));
            m[j] = x;
        }
    }
    // Repeated keys, or distinct keys shown alike (invalid UTF-8), sit side by side now.
    bool alike = false;
    for (std::size_t i = first + 1; i < m.size() && !alike; ++i)
        alike = m[i].prefix == m[i - 1].prefix && m[i].shown == m[i - 1].shown;
    if (!alike) return;
    std::size_t out = first;
    bool shown_ties = false;
    for (std::size_t i = first; i < m.size();) {
        std::size_t j = i + 1;
        while (j < m.size() && m[j].key == m[i].key)
            ++j;
        Member kept = m[i];
        kept.value = m[j - 1].value;
        if (out > first && m[out - 1].shown == kept.shown) shown_ties = true;
        m[out++] = kept;
        i = j;
    }
    m.resize(out);
    if (shown_ties)
        std::sort(b, m.end(), [](const Member& x, const Member& y) {
            if (int c = x.shown.compare(y.shown)) return c < 0;
            return x.order < y.order;
        });
}

// The member that a field reads, as find does: the key exactly, else the first key equal to it
// without regard to case; of repeated keys, the last value.
const Member* find_member(const std::vector<Member>& m, std::size_t first, std::string_view key) {
    const Member* exact = nullptr;
    for (std::size_t i = first; i < m.size(); ++i)
        if (m[i].key == key) exact = &m[i];
    if (exact != nullptr) return exact;
    for (std::size_t i = first; i < m.size(); ++i) {
        if (!qv::text::iequals(m[i].key, key)) continue;
        const Member* last = &m[i];
        for (std::size_t j = i + 1; j < m.size(); ++j)
            if (m[j].key == m[i].key) last = &m[j];
        return last;
    }
    return nullptr;
}

} // namespace qv::json::detail
