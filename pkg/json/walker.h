// Walking a checked body (body.h) without building a document: the members of its objects, the
// elements of its arrays, its strings decoded, each value found by where it starts and, for an
// object or an array, its number in the body's index. What the record reader and the printer stand on.
#pragma once

#include "pkg/json/body.h"
#include "pkg/json/simd.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json::detail {

// The bit that tells a letter's case, in each of eight bytes.
inline constexpr std::uint64_t kCaseBits = 0x2020202020202020;

// The first eight bytes of a key as a number that orders as the bytes do (missing bytes as zero):
// most keys of an object differ in them, so that sorting seldom compares more.
inline std::uint64_t key_prefix(std::string_view s) {
    std::uint64_t v = 0;
    if (s.size() >= 8) {
        std::memcpy(&v, s.data(), 8);
        return std::byteswap(v);
    }
    for (std::size_t i = 0; i < s.size(); ++i)
        v |= std::uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
    return v;
}

// The same of a key that lies in a body's text, which the zero bytes after the text let a block of
// eight be read from anywhere in it.
inline std::uint64_t key_prefix_in_text(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    v = std::byteswap(v);
    return n >= 8 ? v : v & ~(~std::uint64_t{0} >> (8 * n));
}

// Whether the n bytes at a and at b (n at most 33: a key and its closing quote) are the same,
// eight at a time: 40 bytes may be read from each (a key in a body's text is followed by at least
// that many, the zero bytes after the text included).
inline bool same_key(const char* a, const char* b, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        std::uint64_t d = x ^ y;
        if (n - k < 8) d &= (std::uint64_t{1} << (8 * (n - k))) - 1; // the first bytes (little-endian)
        if (d != 0) return false;
    }
    return true;
}

// A value of the body: where it starts and, for an object or an array, its number in the index.
// (Both are left uninitialised when declared without braces: records hold arrays of them, most of
// which are never set.)
struct At {
    std::size_t pos;
    std::uint32_t index;
};

// A value with where it ends (past its last byte) and, for a string, whether it prints as it stands
// (see Text): found once by the walk that passes over it, so that printing need not scan it again.
struct Span : At {
    std::size_t end;
    bool plain;
};

// A string of the body: decoded, or, when `plain`, as it stands between its quotes with nothing that
// printing would escape or replace (no escape, only printable ASCII).
struct Text {
    std::string_view s;
    bool plain;
};

struct Member {
    std::string_view key;   // as decoded (escapes resolved)
    std::string_view shown; // as printed keys compare (invalid UTF-8 as U+FFFD)
    Span value;
    std::uint64_t prefix; // the first eight bytes of `shown`, ordered as the bytes are (see key_prefix)
    std::uint32_t order;  // the member's place in the object
    bool as_is;           // the key is printed as it stands in the body, quotes included (see quoted)

    std::string_view quoted() const { return {key.data() - 1, key.size() + 2}; }
};

// The text of a checked string (between its quotes) with its escapes resolved into out; a lone
// surrogate reads as U+FFFD.
void unescape(std::string_view raw, std::string& out);

// Walks a body: members of objects, elements of arrays, scalars decoded. Scratch memory for
// escaped keys and strings is kept between values, so that walking allocates nothing per value.
class Walker {
  public:
    explicit Walker(const Body& body) : body_(body), t_(body.text()) {}

    // Outside strings, a checked text has no byte below a blank but white space.
    [[gnu::always_inline]] std::size_t skip_ws(std::size_t i) const {
        if (static_cast<unsigned char>(t_.data()[i]) > ' ')
            return i; // most texts have no white space (past the text: zero bytes)
        while (i < t_.size() && static_cast<unsigned char>(t_[i]) <= ' ')
            ++i;
        return i;
    }

    At root() const { return At{skip_ws(0), 0}; }
    bool wide_numbers() const { return body_.wide_numbers_; }
    std::string_view text() const { return t_; }
    char first(At v) const { return t_[v.pos]; }

    // The end of the value at v; `next` is the number of the first container at or after v and
    // becomes that of the first container after it.
    std::size_t end_of(std::size_t pos, std::uint32_t& next) const {
        bool plain = false;
        return end_of(pos, next, plain);
    }
    // The same, and whether a string prints as it stands (looked for only with `Plain`).
    // Inlined: the walk of every member of every record comes here.
    template <bool Plain = true>
    [[gnu::always_inline]] std::size_t end_of(std::size_t pos, std::uint32_t& next, bool& plain) const {
        const char c = t_[pos];
        plain = false;
        if (c == '{' || c == '[') {
            std::size_t end = body_.ends_[next] + 1;
            next = body_.nexts_[next];
            return end;
        }
        if (c == '"') {
            const StringScan scan = scan_string<Plain>(t_, pos);
            plain = Plain && !scan.escaped && !scan.high;
            return scan.end + 1;
        }
        return scalar_end(t_, pos); // a number or a literal
    }

    // Walks the members of the object at v: f(quoted key, what is in it, value) for each, the key
    // with its quotes as it stands in the body.
    // Without `Flags`, neither a key's `high` nor a value's `plain` is looked for.
    template <bool Flags = true, class F> void each_member(At v, F&& f) {
        each_member<Flags>(
            v,
            [&](std::string_view quoted, const StringScan& k, const Span& value, bool) {
                f(quoted, k, value);
            },
            [](std::size_t) { return std::string_view(); });
    }

    // The same with a guess of each member's key: expect(n) is the key that the n-th member likely
    // has (empty: no guess), a plain key of at most 32 bytes followed by its closing quote, of which
    // 40 bytes may be read (see same_key). A key that is exactly the guess is not scanned, and f
    // learns that it was (its last argument).
    template <bool Flags, class F, class G> [[gnu::always_inline]] void each_member(At v, F&& f, G&& expect) {
        std::uint32_t next = v.index + 1;
        std::size_t i = skip_ws(v.pos + 1);
        const char* const t = t_.data();
        for (std::size_t n = 0; t[i] != '}'; ++n) {
            const std::size_t open = i;
            const std::string_view guess = expect(n);
            const bool guessed = !guess.empty() && same_key(t + open + 1, guess.data(), guess.size() + 1);
            const StringScan k =
                guessed ? StringScan{open + 1 + guess.size(), false, false} : scan_string<Flags>(t_, i);
            i = skip_ws(skip_ws(k.end + 1) + 1); // past the colon
            Span value;
            value.pos = i;
            value.index = next;
            value.end = end_of<Flags>(i, next, value.plain);
            i = skip_ws(value.end);
            f(std::string_view(t + open, k.end - open + 1), k, value, guessed);
            if (t[i] == ',') i = skip_ws(i + 1);
        }
    }

    // The members of the object at v, appended to `out` in their order.
    void members(At v, std::vector<Member>& out) {
        std::uint32_t order = 0;
        each_member(v, [&](std::string_view quoted, const StringScan& k, const Span& value) {
            std::string_view key = quoted.substr(1, quoted.size() - 2);
            if (k.escaped) key = decoded(key);
            // Only bytes that came as they are can be invalid UTF-8: escapes decode to valid text.
            std::string_view as_shown = k.high ? shown(key) : key;
            const bool as_is = !k.escaped && !k.high;
            out.push_back(Member{key, as_shown, value,
                                 as_is ? key_prefix_in_text(key.data(), key.size()) : key_prefix(as_shown),
                                 order++, as_is});
        });
    }

    // Walks the elements of the array at v: f(Span) for each.
    template <class F> void elements(At v, F&& f) {
        std::uint32_t next = v.index + 1;
        std::size_t i = skip_ws(v.pos + 1);
        while (t_[i] != ']') {
            Span e;
            e.pos = i;
            e.index = next;
            e.end = end_of(i, next, e.plain);
            i = skip_ws(e.end);
            f(e);
            if (t_[i] == ',') i = skip_ws(i + 1);
        }
    }

    bool empty_container(At v) const { return t_[skip_ws(v.pos + 1)] == (t_[v.pos] == '{' ? '}' : ']'); }

    // The string at v, escapes resolved (a view into the body when it has none).
    std::string_view string(At v) {
        std::size_t end = string_end(t_, v.pos);
        return decoded(t_.substr(v.pos + 1, end - v.pos - 1));
    }

    // The literal text of the number at v.
    std::string_view number(At v) const {
        std::uint32_t unused = 0;
        return t_.substr(v.pos, end_of(v.pos, unused) - v.pos);
    }
    std::string_view number(const Span& v) const { return {t_.data() + v.pos, v.end - v.pos}; }

    // The string at v for printing at once: the view holds until the next call.
    Text string_now(const Span& v) {
        if (v.plain) return {std::string_view(t_.data() + v.pos + 1, v.end - v.pos - 2), true};
        return string_now(At(v));
    }
    Text string_now(At v) {
        const StringScan scan = scan_string(t_, v.pos);
        std::string_view raw = t_.substr(v.pos + 1, scan.end - v.pos - 1);
        if (!scan.escaped) return {raw, !scan.high};
        unescape(raw, tmp_);
        return {tmp_, false};
    }

    // Decoded keys live in scratch blocks until the mark taken before them is released (the members
    // of the objects open at the time use them).
    struct Mark {
        std::size_t block = 0;
        std::size_t at = 0;
    };
    Mark mark() const { return {scratch_block_, scratch_at_}; }
    void release(Mark m) {
        scratch_block_ = m.block;
        scratch_at_ = m.at;
    }

  private:
    // A text kept in the scratch blocks; blocks are never moved, so views into them stay valid.
    std::string_view keep(std::string_view s);
    std::string_view decoded(std::string_view raw) {
        if (raw.find('\\') == std::string_view::npos) return raw;
        unescape(raw, tmp_);
        return keep(tmp_);
    }
    // The key as printed keys compare (see shown_key), kept in the scratch when rebuilt.
    std::string_view shown(std::string_view key);

    const Body& body_;
    std::string_view t_;
    std::string tmp_;
    std::vector<std::string> scratch_;
    std::size_t scratch_block_ = 0;
    std::size_t scratch_at_ = 0;
};

// "an object", "a string", ... for the first byte of a value.
const char* kind_of(char c);

// Sorts members as the printer does (keys in byte order as shown, ties in their order) and keeps,
// of members with the same key, the last value at the place of the first, as parse does.
void sort_members(std::vector<Member>& m, std::size_t first);

// The member that a field reads, as find does: the key exactly, else the first key equal to it
// without regard to case; of repeated keys, the last value.
const Member* find_member(const std::vector<Member>& m, std::size_t first, std::string_view key);

} // namespace qv::json::detail
