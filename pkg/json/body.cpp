#include "pkg/json/body.h"

#include "pkg/json/detail.h"
#include "pkg/json/json.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h> // AVX2 and carry-less multiplication, used where the processor has them
#endif

namespace qv::json {

using text::iequals;

// ---- Buffer ----

Buffer::~Buffer() {
    std::free(data_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

namespace {

// The size of a huge page.
constexpr std::size_t kHuge = std::size_t{2} << 20;

// Large blocks ask for huge pages: a body of megabytes is then touched in a few faults of 2 MiB, not
// in thousands of 4 KiB (the kernel may refuse; the block works either way). A block that is not
// aligned to them holds a whole one only from twice their size.
void advise_huge(char* p, std::size_t n) {
    if (n < 2 * kHuge) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

} // namespace

namespace detail {

void* allocate_large(std::size_t bytes) {
    if (bytes < kHuge) return std::malloc(bytes == 0 ? 1 : bytes);
    if (bytes > std::size_t(-1) - kHuge) return nullptr;
    const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void free_large(void* p) {
    std::free(p);
}

} // namespace detail

bool Buffer::reserve(std::size_t capacity, bool huge) {
    if (capacity <= capacity_) return true;
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    if (huge) advise_huge(data_, capacity_);
    return true;
}

bool Buffer::append(const char* data, std::size_t size) {
    if (size == 0) return true;
    if (size > capacity_ - size_) {
        if (size > std::numeric_limits<std::size_t>::max() / 2 - size_) return false;
        std::size_t want = std::max({size_ + size, 2 * capacity_, std::size_t{4096}});
        if (!reserve(want)) return false;
    }
    std::memcpy(data_ + size_, data, size);
    size_ += size;
    return true;
}

// ---- checking a body ----

namespace {

using ec_t = boost::system::error_code;
using sv = boost::json::string_view;

// Parse's grammar without a document: for the texts that the scan leaves to parse (see scan_text).
// Keeps nothing but the number of containers (the size of the index).
struct Checker {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::size_t containers = 0;
    // A number that may lie beyond a double's range (the parser's estimate of every other number is
    // far inside it): only then do the decoding rules need to look at number texts again.
    bool wide_numbers = false;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        ++containers;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        ++containers;
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) { return true; }
    bool on_key_part(sv, std::size_t, ec_t&) { return true; }
    bool on_key(sv, std::size_t, ec_t&) { return true; }
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double d, sv, ec_t&) {
        wide_numbers = wide_numbers || !(std::fabs(d) < 1e300);
        return true;
    }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

using CheckParser = boost::json::basic_parser<Checker>;

// Scanning a checked text 16 bytes at a time. The body keeps kPadding zero bytes after its text,
// so that a block that starts inside the text may be read whole.
constexpr std::size_t kPadding = 64;

#if defined(__SSE2__)
inline unsigned mask_of(__m128i block, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}
#endif

} // namespace

// Bytes that end a number or a literal in a checked text: white space, a comma, a closing bracket
// (and the zero bytes after the text).
constexpr bool ends_scalar(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '}' || c == ']';
}

// Where the number or literal that starts at `pos` of a checked text ends. Its end lies within the
// text or at its end, where the zero bytes after it stop the scan.
inline std::size_t scalar_end(std::string_view t, std::size_t pos) {
#if defined(__SSE2__)
    const char* base = t.data();
    for (const char* p = base + pos + 1;; p += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bytes up to a blank (unsigned), a comma, or '}' and ']' (which differ from each other by 0x20).
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(' ')), b);
        const __m128i comma = _mm_cmpeq_epi8(b, _mm_set1_epi8(','));
        const __m128i close = _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)), _mm_set1_epi8('}'));
        const auto m =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, comma), close)));
        if (m != 0)
            return std::min(static_cast<std::size_t>(p - base) + static_cast<unsigned>(__builtin_ctz(m)),
                            t.size());
    }
#else
    std::size_t i = pos + 1;
    while (i < t.size() && !ends_scalar(t[i]))
        ++i;
    return i;
#endif
}

// Where a string ends, and what is in it.
struct StringScan {
    std::size_t end; // the closing quote
    bool escaped;    // holds a backslash escape
    bool high;       // holds a byte from 0x7F up
};

// Scans the string whose opening quote is at `open` (in a checked text a backslash always escapes
// the byte after it). Without `High`, `high` is not looked for (and left false).
template <bool High = true> inline StringScan scan_string(std::string_view t, std::size_t open) {
    const char* base = t.data();
    const char* p = base + open + 1;
    bool escaped = false;
    bool high = false;
#if defined(__SSE2__)
    for (;;) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned quote = mask_of(block, '"');
        const unsigned stop = quote | mask_of(block, '\\');
        const unsigned upper =
            High ? static_cast<unsigned>(_mm_movemask_epi8(block)) | mask_of(block, '\x7F') : 0u;
        if (stop == 0) {
            high = high || upper != 0;
            p += 16;
            continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(stop));
        high = high || (upper & ((1u << k) - 1)) != 0;
        if (quote & (1u << k)) return {static_cast<std::size_t>(p + k - base), escaped, high};
        escaped = true;
        p += k + 2;
    }
#else
    for (;;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') return {static_cast<std::size_t>(p - base), escaped, high};
        if (c == '\\') {
            escaped = true;
            p += 2;
            continue;
        }
        high = high || (High && c >= 0x7F);
        ++p;
    }
#endif
}

namespace {

std::size_t string_end(std::string_view t, std::size_t open) {
    return scan_string<false>(t, open).end;
}

} // namespace

struct BodyReader::Impl {
    Body body;
    detail::TextScan scan{body.ends_, body.nexts_};
};

BodyReader::BodyReader() : impl_(std::make_unique<Impl>()) {}
BodyReader::~BodyReader() = default;

void BodyReader::expect(std::uint64_t length) {
    // With room for the zero bytes that finish() puts after the text.
    if (length > std::numeric_limits<std::size_t>::max() / 2) return;
    impl_->body.text_.reserve(length + kPadding, true);
    impl_->scan.expect(length);
}

std::uint64_t BodyReader::received() const {
    return impl_->body.text_.size();
}

bool BodyReader::write(const char* data, std::size_t size) {
    Buffer& text = impl_->body.text_;
    if (!text.append(data, size)) return false;
    impl_->scan.feed(text.view());
    return true;
}

Result<Body> BodyReader::finish() {
    Body& body = impl_->body;
    Buffer& text = body.text_;
    // Zero bytes after the text, for the scans that read a block at a time.
    if (!text.reserve(text.size() + kPadding)) return fail(errors::PlainError("json: out of memory"));
    std::memset(text.data() + text.size(), 0, kPadding);
    if (impl_->scan.finish(text.view())) {
        body.wide_numbers_ = impl_->scan.wide_numbers();
        return std::move(body);
    }
    // An error, or a text that only parse can judge: the text is checked, whole, as parse checks
    // it, so that the outcome is parse's; as parse does, escapes of lone surrogates read as U+FFFD.
    detail::replace_lone_surrogates(text.data(), text.size());
    CheckParser parser(detail::parse_options());
    ec_t ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) return fail(detail::parse_error(text.view(), used, ec));
    body.wide_numbers_ = parser.handler().wide_numbers;
    detail::index_containers(text.view(), parser.handler().containers, body.ends_, body.nexts_);
    return std::move(body);
}

// ---- reading records from a body ----

// The bit that tells a letter's case, in each of eight bytes.
constexpr std::uint64_t kCaseBits = 0x2020202020202020;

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

Shape::Shape(std::string_view what, std::vector<ShapeField> fields) : what(what), fields(std::move(fields)) {
    for (const ShapeField& f : this->fields) {
        for (bool colour : {false, true})
            detail::write_key(printed[colour].emplace_back(), f.key, colour);
        prefixes.push_back(key_prefix(f.key));
        // The key, its closing quote, and room to read 40 bytes (see same_key).
        std::string& q = quoted_keys.emplace_back(f.key);
        q += '"';
        q.resize(std::max<std::size_t>(q.size(), 40), '\0');
    }
    for (std::size_t i = 0; i < this->fields.size(); ++i)
        for (std::size_t j = i + 1; j < this->fields.size(); ++j)
            alike_keys = alike_keys || iequals(this->fields[i].key, this->fields[j].key);
    for (std::size_t i = 0; i < this->fields.size(); ++i)
        sorted.push_back(i);
    std::sort(sorted.begin(), sorted.end(),
              [&](std::size_t a, std::size_t b) { return this->fields[a].key < this->fields[b].key; });
    // Odd multipliers in turn until one puts every field in a slot of its own.
    if (alike_keys || this->fields.size() >= slots.size()) return;
    std::uint64_t m = 0x9E3779B97F4A7C15;
    for (int attempt = 0; attempt < 4096 && multiplier == 0; ++attempt, m += 0x632BE59BD9B4E01A) {
        multiplier = m | 1;
        slots.fill(0);
        for (std::size_t i = 0; i < this->fields.size() && multiplier != 0; ++i) {
            std::uint8_t& s = slots[slot(prefixes[i] | kCaseBits, this->fields[i].key.size())];
            if (s != 0) multiplier = 0;
            s = static_cast<std::uint8_t>(i + 1);
        }
    }
    if (multiplier == 0) slots.fill(0);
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

// Walks a body: members of objects, elements of arrays, scalars decoded. Scratch memory for
// escaped keys and strings is kept between values, so that walking allocates nothing per value.
class BodyWalker {
  public:
    explicit BodyWalker(const Body& body) : body_(body), t_(body.text()) {}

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
    template <bool Plain = true> std::size_t end_of(std::size_t pos, std::uint32_t& next, bool& plain) const {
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
    template <bool Flags, class F, class G> void each_member(At v, F&& f, G&& expect) {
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
            f(t_.substr(open, k.end - open + 1), k, value, guessed);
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
    std::string_view number(const Span& v) const { return t_.substr(v.pos, v.end - v.pos); }

    // The string at v for printing at once: the view holds until the next call.
    Text string_now(const Span& v) {
        if (v.plain) return {t_.substr(v.pos + 1, v.end - v.pos - 2), true};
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
    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};
        while (scratch_block_ < scratch_.size() &&
               scratch_[scratch_block_].capacity() - scratch_at_ < s.size()) {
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

    std::string_view decoded(std::string_view raw) {
        if (raw.find('\\') == std::string_view::npos) return raw;
        unescape(raw, tmp_);
        return keep(tmp_);
    }

    // The key as printed keys compare (see detail::shown_key), kept in the scratch when rebuilt.
    std::string_view shown(std::string_view key) {
        const std::string_view s = detail::shown_key(key, tmp_);
        return s.data() == key.data() ? key : keep(s);
    }

    static int hex4(std::string_view s, std::size_t i) {
        return i + 4 > s.size() ? -1 : detail::hex4(s.data() + i);
    }

    static void put_utf8(std::string& out, std::uint32_t cp) {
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

    // The escapes of a checked string resolved; a lone surrogate reads as U+FFFD.
    static void unescape(std::string_view raw, std::string& out) {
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
                int u = hex4(raw, i + 1);
                i += 4;
                std::uint32_t cp = static_cast<std::uint32_t>(u);
                if (u >= 0xD800 && u <= 0xDBFF) {
                    int lo =
                        i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' ? hex4(raw, i + 3) : -1;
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

    const Body& body_;
    std::string_view t_;
    std::string tmp_;
    std::vector<std::string> scratch_;
    std::size_t scratch_block_ = 0;
    std::size_t scratch_at_ = 0;
};

namespace {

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

bool is_number(char c) {
    return c == '-' || (c >= '0' && c <= '9');
}

bool is_integer(std::string_view lit) {
    for (char c : lit)
        if (c == '.' || c == 'e' || c == 'E') return false;
    return true;
}

// The double of a number literal, correctly rounded; out of range: infinity or zero.
double to_double(std::string_view lit) {
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        const bool negative = lit.front() == '-';
        auto e = lit.find_first_of("eE");
        const bool large = e != std::string_view::npos ? lit[e + 1] != '-' : true;
        double mag = large ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -mag : mag;
    }
    return d;
}

// An integer literal that fits 64 bits, as parse holds it: int64 when it fits one, else uint64.
// False when it fits neither (parse holds it as a double).
bool fits_64(std::string_view lit, bool& negative, std::uint64_t& magnitude) {
    negative = lit.front() == '-';
    std::string_view digits = negative ? lit.substr(1) : lit;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec != std::errc{}) return false;
    if (negative && magnitude > std::uint64_t{1} << 63) return false;
    return true;
}

// Why the number literal is not an unsigned whole number (as the decoding rules say), or empty.
std::string_view unsigned_whole(std::string_view lit, std::uint64_t& out) {
    if (is_integer(lit)) {
        bool negative = false;
        std::uint64_t m = 0;
        if (fits_64(lit, negative, m)) {
            if (negative && m != 0) return "a negative number";
            out = negative ? 0 : m;
            return {};
        }
        return "a number out of range"; // an integer too long for 64 bits, of either sign
    }
    double d = to_double(lit);
    if (std::isfinite(d) && d != std::trunc(d)) return "a fractional number";
    if (d < 0 && d != 0) return "a negative number";
    if (!(d < 18446744073709551616.0) || !(d >= -18446744073709551616.0)) return "a number out of range";
    out = static_cast<std::uint64_t>(d);
    return {};
}

// How printing writes a number literal: whether it is an integer and, for a decimal, whether
// ECMAScript's number-to-string writes it as it stands: no exponent, no trailing zero after the
// point, at most 15 significant digits (so it is the shortest form of its double), and at least
// 1e-6. One pass over the literal.
struct NumberForm {
    bool integer;
    bool canonical; // a decimal as described
};

NumberForm number_form(std::string_view lit) {
    const char* p = lit.data();
    const char* const e = p + lit.size();
    if (*p == '-') ++p;
    const char* const whole = p;
    while (p < e && detail::is_digit(*p))
        ++p;
    if (p == e) return {true, false};
    if (*p != '.') return {false, false}; // an exponent
    // A whole part of 0 is no significant digit, nor are the zeros after the point that follow it.
    const bool zero_whole = p - whole == 1 && *whole == '0';
    auto significant = static_cast<std::size_t>(zero_whole ? 0 : p - whole);
    ++p;
    std::size_t zeros = 0;
    if (zero_whole) {
        for (; p < e && *p == '0'; ++p)
            ++zeros;
    }
    const char* const rest = p;
    while (p < e && detail::is_digit(*p))
        ++p;
    if (p != e) return {false, false}; // an exponent
    significant += static_cast<std::size_t>(p - rest);
    return {false, e[-1] != '0' && significant > 0 && significant <= 15 && zeros <= 5};
}

// A number literal that a double prints as it stands: an integer of at most 15 digits other than
// -0 (exact as a double, and written in full), or a canonical decimal.
bool prints_as_double(std::string_view lit) {
    const NumberForm f = number_form(lit);
    if (!f.integer) return f.canonical;
    const bool negative = lit.front() == '-';
    return lit.size() - (negative ? 1 : 0) <= 15 && lit != "-0";
}

// A number of free-form JSON that prints as it stands: an integer other than -0, or a canonical
// decimal.
bool prints_as_written(std::string_view lit) {
    const NumberForm f = number_form(lit);
    return f.integer ? lit != "-0" : f.canonical;
}

// The literal reads as a finite double: only one with an exponent or with hundreds of digits can
// be too large.
bool finite(std::string_view lit) {
    if (lit.size() < 300) {
        bool exponent = false;
        for (char c : lit)
            exponent = exponent || c == 'e' || c == 'E';
        if (!exponent) return true;
    }
    return std::isfinite(to_double(lit));
}

// Writes a number of free-form JSON as the typed path prints it: integers as their digits (-0 as
// 0), others as their double.
void write_number(std::string& out, std::string_view lit) {
    if (prints_as_written(lit)) {
        out.append(lit);
    } else if (lit == "-0") {
        out += '0';
    } else {
        write_double(out, to_double(lit));
    }
}

using detail::kBool;
using detail::kKey;
using detail::kNull;
using detail::kNumber;
using detail::kReset;
using detail::kString;

// Members in printed order: keys in byte order as shown, equal shown keys by key; a stable sort,
// so that repeated keys keep their order.
inline bool printed_before(const Member& x, const Member& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (int c = x.shown.compare(y.shown)) return c < 0;
    return x.key < y.key;
}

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
        if (!iequals(m[i].key, key)) continue;
        const Member* last = &m[i];
        for (std::size_t j = i + 1; j < m.size(); ++j)
            if (m[j].key == m[i].key) last = &m[j];
        return last;
    }
    return nullptr;
}

// The value that each field of a record reads (at most 32 fields).
struct FieldValues {
    Span at[32];
    std::uint32_t present = 0;
    const Span* get(std::size_t i) const { return (present >> i) & 1 ? &at[i] : nullptr; }
    void set(std::size_t i, const Span& v) {
        at[i] = v;
        present |= std::uint32_t{1} << i;
    }
};

class Reader {
  public:
    explicit Reader(const Body& body) : w_(body) {}

    Error check_view(const BodyView& view) { return check_record(w_.root(), *view.shape, view.list_only); }

  protected:
    Error record_error(const Shape& shape, char found) {
        return errors::New("json: cannot decode " + std::string(shape.what) + ": expected an object, found " +
                           kind_of(found));
    }

    static Error wrong(std::string_view key, std::string_view expected, char found) {
        return detail::key_error(key, "expected " + std::string(expected) + ", found " + kind_of(found));
    }

    static Error out_of_range(std::string_view key) { return detail::key_error(key, "number out of range"); }

    // No number inside the value at v is too large for a double (integers keep their digits).
    // Values kept by parse: of members with the same key only the last counts (its value
    // replaces the others), so a number out of range under a key given again later is no error.
    bool finite_numbers(At v) {
        if (!w_.wide_numbers()) return true;
        std::vector<At>& todo = finite_todo_;
        todo.assign(1, v);
        while (!todo.empty()) {
            const At x = todo.back();
            todo.pop_back();
            const char c = w_.first(x);
            if (c == '[') {
                w_.elements(x, [&](const Span& e) { todo.push_back(e); });
            } else if (c == '{') {
                const std::size_t first = members_.size();
                const BodyWalker::Mark mark = w_.mark();
                w_.members(x, members_);
                sort_members(members_, first); // keeps, of each key, its last value
                for (std::size_t i = first; i < members_.size(); ++i)
                    todo.push_back(members_[i].value);
                members_.resize(first);
                w_.release(mark);
            } else if (is_number(c)) {
                const std::string_view lit = w_.number(x);
                if (!is_integer(lit) && !finite(lit)) return false;
            }
        }
        return true;
    }

    // The values the fields of the shape read from the object at v, as find_member finds them. One
    // walk over the members suffices while every key is unescaped and equals a field's key exactly
    // or none even without regard to case (of repeated keys the last counts); otherwise the
    // members are gathered and looked up by the full rules.
    // Without `Plain`, the values' `plain` is not looked for (checking needs it not).
    template <bool Plain = true> FieldValues field_values(At v, const Shape& shape) {
        FieldValues fv;
        bool simple = !shape.alike_keys;
        const std::size_t n = shape.fields.size();
        std::size_t hint = 0; // members mostly come in the order of the fields: look there first
        // The records of a list mostly have the same keys in the same order: each member's key is
        // first compared with the field that the member in its place had in the record before.
        const bool guess = !shape.alike_keys && guessed_for_ == &shape;
        std::array<std::uint8_t, 32> found;
        found.fill(kNoField);
        std::size_t member = 0;
        const auto expect = [&](std::size_t n) {
            if (!guess || n >= found.size() || guessed_[n] == kNoField) return std::string_view();
            return std::string_view(shape.quoted_keys[guessed_[n]].data(),
                                    shape.fields[guessed_[n]].key.size());
        };
        w_.each_member<Plain>(
            v,
            [&](std::string_view quoted, const StringScan& k, const Span& value, bool guessed) {
                const std::size_t place = member++;
                if (guessed) {
                    fv.set(guessed_[place], value);
                    found[place] = guessed_[place];
                    return;
                }
                if (!simple) return;
                std::string_view key = quoted.substr(1, quoted.size() - 2);
                simple = !k.escaped;
                if (!simple) return;
                const std::uint64_t prefix = key_prefix_in_text(key.data(), key.size());
                if (shape.multiplier != 0) {
                    const unsigned s = shape.slots[shape.slot(prefix | kCaseBits, key.size())];
                    if (s == 0) return;
                    const std::size_t i = s - 1;
                    const std::string_view field = shape.fields[i].key;
                    if (key.size() != field.size()) return;
                    if (prefix == shape.prefixes[i] && (key.size() <= 8 || key == field)) {
                        fv.set(i, value);
                        if (place < found.size() && field.size() <= 32)
                            found[place] = static_cast<std::uint8_t>(i);
                    } else if (iequals(key, field)) {
                        simple = false; // a key equal to a field's but for case needs the full rules
                    }
                    return;
                }
                for (std::size_t step = 0; step < n; ++step) {
                    const std::size_t i = hint + step < n ? hint + step : hint + step - n;
                    const std::string_view field = shape.fields[i].key;
                    if (key.size() == field.size() && prefix == shape.prefixes[i] &&
                        (key.size() <= 8 || key == field)) {
                        fv.set(i, value);
                        hint = i + 1 < n ? i + 1 : 0;
                        return;
                    }
                }
                // A key equal to a field's without regard to case (the same first eight bytes but for
                // the case of letters, at least) needs the full rules.
                for (std::size_t i = 0; simple && i < n; ++i) {
                    const std::string_view field = shape.fields[i].key;
                    if (key.size() == field.size() &&
                        (prefix | kCaseBits) == (shape.prefixes[i] | kCaseBits) && iequals(key, field))
                        simple = false;
                }
            },
            expect);
        guessed_for_ = &shape;
        guessed_ = found;
        if (simple) return fv;
        fv = FieldValues{};
        const std::size_t first = members_.size();
        const BodyWalker::Mark mark = w_.mark();
        w_.members(v, members_);
        for (std::size_t i = 0; i < shape.fields.size(); ++i)
            if (const Member* m = find_member(members_, first, shape.fields[i].key)) fv.set(i, m->value);
        members_.resize(first);
        w_.release(mark);
        return fv;
    }

    Error check_record(At v, const Shape& shape, bool list_only = false) {
        const char c = w_.first(v);
        if (c == 'n') return {};
        if (c != '{') return record_error(shape, c);
        const FieldValues fv = field_values<false>(v, shape);
        // The fields present, in their order (an absent field is no error).
        for (std::uint32_t present = list_only ? fv.present & 1 : fv.present; present != 0;
             present &= present - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(present));
            if (Error err = check_field(shape.fields[i], &fv.at[i])) return err;
        }
        return {};
    }

    Error check_field(const ShapeField& f, const Span* m) {
        if (m == nullptr) return {};
        const char c = w_.first(*m);
        if (c == 'n') return {};
        switch (f.kind) {
        case FieldKind::Text:
        case FieldKind::OptText:
            return c == '"' ? Error{} : wrong(f.key, "a string", c);
        case FieldKind::FreeObject:
            if (c != '{') return wrong(f.key, "an object", c);
            return finite_numbers(*m) ? Error{} : out_of_range(f.key);
        case FieldKind::Time:
        case FieldKind::OptNumber:
            if (!is_number(c)) return wrong(f.key, "a number", c);
            return !w_.wide_numbers() || finite(w_.number(*m)) ? Error{} : out_of_range(f.key);
        case FieldKind::OptBool:
            return c == 't' || c == 'f' ? Error{} : wrong(f.key, "a boolean", c);
        case FieldKind::Counter: {
            if (!is_number(c)) return wrong(f.key, "an unsigned integer", c);
            std::uint64_t n = 0;
            std::string_view why = unsigned_whole(w_.number(*m), n);
            if (why.empty()) return {};
            return detail::key_error(f.key, "expected an unsigned integer, found " + std::string(why));
        }
        case FieldKind::List: {
            if (c != '[') return wrong(f.key, "an array", c);
            Error err;
            w_.elements(*m, [&](At e) {
                if (!err) err = check_record(e, *f.element);
            });
            return err;
        }
        }
        return {};
    }

    static constexpr std::uint8_t kNoField = 0xFF;

    BodyWalker w_;
    // The field that each member of the last record read of `guessed_for_` had (see field_values).
    const Shape* guessed_for_ = nullptr;
    std::array<std::uint8_t, 32> guessed_{};
    std::vector<Member> members_; // the members of the open objects, innermost last
    std::vector<At> finite_todo_; // values still to look into, for finite_numbers
};

// An open object or array of Printer::value.
struct ValueFrame {
    bool object;
    std::size_t first; // object: its members in members_ from here
    std::size_t next;  // object: the next member to print
    BodyWalker::Mark mark;
    At cursor;       // array: the next element
    std::size_t end; // array: where it closes
    std::size_t count;
};

// The printer's output, written through a pointer straight into the caller's text, which goes to
// `spill` whenever it holds at least `spill_at` bytes after a value. The text is kept longer than
// what it holds (its tail not yet written), so that appending is a copy and a pointer's step.
class Out {
  public:
    Out(std::string& dest, std::size_t spill_at, const std::function<void(std::string&)>& spill)
        : dest_(dest), spill_at_(spill_at), spill_(spill) {
        // Room for one spill's worth at once: the text is not regrown block by block.
        open(dest_.size(), spill_ && spill_at_ <= (std::size_t{64} << 20) ? spill_at_ + kBlock : kBlock);
    }
    ~Out() { close(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    // Inlined: the printer appends a few bytes at a time, and a call costs more than the copy.
    [[gnu::always_inline]] Out& operator+=(char c) {
        if (cur_ == lim_) grow(1);
        *cur_++ = c;
        return *this;
    }
    [[gnu::always_inline]] Out& operator+=(std::string_view s) {
        if (s.size() > static_cast<std::size_t>(lim_ - cur_)) grow(s.size());
        copy(cur_, s.data(), s.size());
        cur_ += s.size();
        return *this;
    }
    [[gnu::always_inline]] void value_done() {
        if (used() >= spill_at_ && spill_) {
            close();
            spill_(dest_);
            open(dest_.size(), kBlock);
        }
    }

  private:
    static constexpr std::size_t kBlock = std::size_t{1} << 16;

    std::size_t used() const { return static_cast<std::size_t>(cur_ - dest_.data()); }

    // The text `size` bytes long, with room for `room` more (bytes past `size` are written before
    // they are read).
    void open(std::size_t size, std::size_t room) {
        dest_.resize_and_overwrite(std::max(size + room, dest_.capacity()),
                                   [](char*, std::size_t n) { return n; });
        cur_ = dest_.data() + size;
        lim_ = dest_.data() + dest_.size();
    }
    void grow(std::size_t need) { open(used(), std::max(need, dest_.size())); }
    void close() { dest_.resize(used()); }

    // Most pieces are a few bytes long: they are copied inline, with fixed-size moves that read
    // and write only inside the piece (two that overlap for 4 to 16 bytes).
    [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t n) {
        if (n >= 8 && n <= 16) {
            std::uint64_t a, b;
            std::memcpy(&a, from, 8);
            std::memcpy(&b, from + n - 8, 8);
            std::memcpy(to, &a, 8);
            std::memcpy(to + n - 8, &b, 8);
        } else if (n >= 4 && n < 8) {
            std::uint32_t a, b;
            std::memcpy(&a, from, 4);
            std::memcpy(&b, from + n - 4, 4);
            std::memcpy(to, &a, 4);
            std::memcpy(to + n - 4, &b, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i)
                to[i] = from[i];
        } else {
            std::memcpy(to, from, n);
        }
    }

    std::string& dest_;
    std::size_t spill_at_;
    const std::function<void(std::string&)>& spill_;
    char* cur_ = nullptr;
    char* lim_ = nullptr;
};

// What the walk of a body writes, as pretty text (TextSink) or as events (EventSink): the walk
// below decides what is printed and in which order, a sink only how.
class TextSink {
  public:
    // `compact`: no blank and no line break at all (and no colour).
    TextSink(std::string& out, bool colour, std::size_t spill_at, const std::function<void(std::string&)>& spill,
             bool compact = false)
        : out_(out, spill_at, spill), colour_(colour && !compact), compact_(compact) {
        key_start_ = colour_ ? kKey : "";
        key_end_ = compact ? ":" : detail::kKeyEnd[colour_];
    }

    // Field i of a record at `depth` open levels: the brace that opens the record comes with the first.
    [[gnu::always_inline]] void field(const Shape& shape, std::size_t i, std::size_t depth, bool& first) {
        if (first) out_ += '{';
        newline(depth + 1, !first);
        first = false;
        std::string_view printed = shape.printed[colour_][i];
        if (compact_) printed.remove_suffix(1); // the blank after the colon
        out_ += printed;
    }
    // The start of a record (its brace comes with its first field), and whether its field i is
    // wanted (see Events::wants).
    [[gnu::always_inline]] void record_begin() {}
    [[gnu::always_inline]] bool wants(const Shape&, std::size_t, std::size_t) { return true; }
    // The end of a line of its own.
    void line_end() {
        out_ += '\n';
        out_.value_done();
    }
    // The end of a record; `none`: it had no field to show.
    [[gnu::always_inline]] void record_end(std::size_t depth, bool none) {
        if (none) {
            out_ += "{}";
        } else {
            newline(depth);
            out_ += '}';
        }
    }
    // An empty object or array ('{' or '[').
    [[gnu::always_inline]] void empty(char c) { out_ += c == '{' ? "{}" : "[]"; }
    // An object or array that has members or elements, opened ('{' or '[') and closed at `level`.
    [[gnu::always_inline]] void open(char c) { out_ += c; }
    [[gnu::always_inline]] void close(std::size_t level, bool object) {
        newline(level);
        out_ += object ? '}' : ']';
    }
    // A member of a free-form object, or an element of an array, at `level` (after a comma when
    // `comma`).
    [[gnu::always_inline]] void member(const Member& m, std::size_t level, bool comma) {
        newline(level, comma);
        if (colour_) out_ += key_start_;
        if (m.as_is) {
            out_ += m.quoted();
        } else {
            put_string(m.key);
        }
        out_ += key_end_;
    }
    [[gnu::always_inline]] void element(std::size_t level, bool comma) { newline(level, comma); }

    [[gnu::always_inline]] void string(Text s) {
        coloured(kString);
        if (s.plain) {
            // As it stands in the body, between its quotes.
            out_ += std::string_view(s.s.data() - 1, s.s.size() + 2);
        } else {
            put_string(s.s);
        }
        reset();
        out_.value_done();
    }
    // A number as it is printed.
    [[gnu::always_inline]] void number_text(std::string_view text) {
        coloured(kNumber);
        out_ += text;
        reset();
        out_.value_done();
    }
    void double_value(double d) {
        tmp_.clear();
        write_double(tmp_, d);
        number_text(tmp_);
    }
    // A number of free-form JSON, as the typed path prints it.
    [[gnu::always_inline]] void free_number(std::string_view lit) {
        if (prints_as_written(lit)) return number_text(lit);
        tmp_.clear();
        write_number(tmp_, lit);
        number_text(tmp_);
    }
    [[gnu::always_inline]] void boolean(bool b) {
        coloured(kBool);
        out_ += b ? "true" : "false";
        reset();
        out_.value_done();
    }
    [[gnu::always_inline]] void null() {
        coloured(kNull);
        out_ += "null";
        reset();
        out_.value_done();
    }

  private:
    // A line break and the blanks of `depth` levels, after a comma when `comma`.
    [[gnu::always_inline]] void newline(std::size_t depth, bool comma = false) {
        if (compact_) {
            if (comma) out_ += ',';
            return;
        }
        out_ += detail::line_start(pad_, depth, comma);
    }
    // Text through one of the writers of json.h, which write to a string.
    void put_string(std::string_view s) {
        tmp_.clear();
        write_string(tmp_, s);
        out_ += tmp_;
    }
    void coloured(std::string_view sgr) {
        if (colour_) out_ += sgr;
    }
    void reset() {
        if (colour_) out_ += kReset;
    }

    Out out_;
    bool colour_;
    bool compact_;
    std::string tmp_; // text of one value, for the writers of json.h
    std::string_view key_start_;
    std::string_view key_end_;
    std::string pad_ = ",\n";
};

// The same walk as events, for writers that lay a document out another way.
class EventSink {
  public:
    explicit EventSink(Events& e) : e_(e) {}

    void record_begin() { e_.begin_object(); }
    // Asked once for each record and depth, as the writer's answers stand for the whole walk.
    bool wants(const Shape& shape, std::size_t i, std::size_t depth) {
        if (wanted_.empty() || wanted_.back().shape != &shape || wanted_.back().depth != depth) {
            auto it = std::find_if(wanted_.begin(), wanted_.end(),
                                   [&](const Wanted& w) { return w.shape == &shape && w.depth == depth; });
            if (it == wanted_.end()) {
                Wanted w{&shape, depth, 0};
                for (std::size_t j = 0; j < shape.fields.size(); ++j)
                    if (e_.wants(shape.fields[j].key)) w.fields |= std::uint32_t{1} << j;
                wanted_.push_back(w);
            } else {
                std::iter_swap(it, wanted_.end() - 1);
            }
        }
        return (wanted_.back().fields >> i) & 1;
    }
    void field(const Shape& shape, std::size_t i, std::size_t, bool& first) {
        first = false;
        e_.key(shape.fields[i].key);
    }
    void record_end(std::size_t, bool) { e_.end(); }
    void empty(char c) {
        if (c == '{')
            e_.begin_object();
        else
            e_.begin_array();
        e_.end();
    }
    void open(char c) {
        if (c == '{')
            e_.begin_object();
        else
            e_.begin_array();
    }
    void close(std::size_t, bool) { e_.end(); }
    void member(const Member& m, std::size_t, bool) { e_.key(m.key); }
    void element(std::size_t, bool) {}
    void string(Text s) {
        if (s.plain)
            e_.plain_string(s.s);
        else
            e_.string(s.s);
    }
    void number_text(std::string_view text) { e_.number_text(text); }
    void double_value(double d) {
        tmp_.clear();
        write_double(tmp_, d);
        e_.number_text(tmp_);
    }
    void free_number(std::string_view lit) {
        if (prints_as_written(lit)) return e_.number_text(lit);
        tmp_.clear();
        write_number(tmp_, lit);
        e_.number_text(tmp_);
    }
    void boolean(bool b) { e_.boolean(b); }
    void null() { e_.null(); }

  private:
    struct Wanted {
        const Shape* shape;
        std::size_t depth;
        std::uint32_t fields; // bit i: field i is wanted
    };
    Events& e_;
    std::string tmp_;
    std::vector<Wanted> wanted_; // the last one asked for last
};

// Walks a checked record as the typed record would print: the fields that are not left out, in
// printed order, free-form values with their members sorted. What it finds goes to the sink.
template <class Sink> class Printer : public Reader {
  public:
    template <class... A> explicit Printer(const Body& body, A&&... sink) : Reader(body), out_(sink...) {}

    void print_view(const BodyView& view) {
        At root = w_.root();
        if (!view.list_only) return record(root, *view.shape, 0);
        // Only the list of the record: an absent list, or a record that is null, as an empty one.
        const std::size_t first = members_.size();
        if (const Member* m = list_member(*view.shape, first)) {
            list(m->value, *view.shape->fields.front().element, 0);
        } else {
            out_.empty('[');
        }
        members_.resize(first);
    }

    // Each entry on a line of its own: the records of the record's list (`list`: the list of a page,
    // or the one that list_only shows), or the record itself.
    void print_lines(const BodyView& view, bool list) {
        At root = w_.root();
        if (!list) {
            record(root, *view.shape, 0);
            return out_.line_end();
        }
        const std::size_t first = members_.size();
        if (const Member* m = list_member(*view.shape, first))
            w_.elements(m->value, [&](At e) {
                record(e, *view.shape->fields.front().element, 0);
                out_.line_end();
            });
        members_.resize(first);
    }

  private:
    // The list of the record at the root, when it has elements (its members are gathered in members_
    // from `first` on).
    const Member* list_member(const Shape& shape, std::size_t first) {
        const At root = w_.root();
        if (w_.first(root) != '{') return nullptr;
        w_.members(root, members_);
        const Member* m = find_member(members_, first, shape.fields.front().key);
        if (m == nullptr || w_.first(m->value) != '[' || w_.empty_container(m->value)) return nullptr;
        return m;
    }

    // The record at v (an object or null, as checked) at `depth` open levels.
    // A record that is null prints as the empty record (its counters and null lists still show).
    void record(At v, const Shape& shape, std::size_t depth) {
        const FieldValues fv = w_.first(v) == '{' ? field_values(v, shape) : FieldValues{};
        bool none = true;
        out_.record_begin();
        for (std::size_t i : shape.sorted) {
            if (!out_.wants(shape, i, depth)) continue;
            const ShapeField& f = shape.fields[i];
            const Span* m = fv.get(i);
            const char c = m != nullptr ? w_.first(*m) : 'n';
            switch (f.kind) {
            case FieldKind::Text:
            case FieldKind::OptText: {
                if (c == 'n') break;
                const Text s = w_.string_now(*m);
                if (f.kind == FieldKind::Text && s.s.empty()) break;
                out_.field(shape, i, depth, none);
                out_.string(s);
                break;
            }
            case FieldKind::FreeObject:
                if (c == 'n' || w_.empty_container(*m)) break;
                out_.field(shape, i, depth, none);
                value(*m, depth + 1);
                break;
            case FieldKind::Time:
            case FieldKind::OptNumber: {
                if (c == 'n') break;
                const std::string_view lit = w_.number(*m);
                if (prints_as_double(lit)) {
                    if (f.kind == FieldKind::Time && lit == "0") break;
                    out_.field(shape, i, depth, none);
                    out_.number_text(lit);
                    break;
                }
                double d = to_double(lit);
                if (f.kind == FieldKind::Time && d == 0) break;
                out_.field(shape, i, depth, none);
                out_.double_value(d);
                break;
            }
            case FieldKind::OptBool:
                if (c == 'n') break;
                out_.field(shape, i, depth, none);
                out_.boolean(c == 't');
                break;
            case FieldKind::Counter: {
                std::uint64_t n = 0;
                if (c != 'n') unsigned_whole(w_.number(*m), n);
                out_.field(shape, i, depth, none);
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, n);
                out_.number_text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
                break;
            }
            case FieldKind::List:
                if (c == 'n' || (f.rule == ListRule::LeftOut && w_.empty_container(*m))) {
                    if (f.rule == ListRule::LeftOut) break;
                    out_.field(shape, i, depth, none);
                    out_.null();
                    break;
                }
                out_.field(shape, i, depth, none);
                if (w_.empty_container(*m)) {
                    out_.empty('[');
                } else {
                    list(*m, *f.element, depth + 1);
                }
                break;
            }
        }
        out_.record_end(depth, none);
    }

    // A non-empty array of records at `depth` open levels.
    void list(At v, const Shape& shape, std::size_t depth) {
        out_.open('[');
        bool first = true;
        w_.elements(v, [&](At e) {
            out_.element(depth + 1, !first);
            first = false;
            record(e, shape, depth + 1);
        });
        out_.close(depth, false);
    }

    // Any value, as pretty_to prints its document, at `depth` open levels; an explicit stack keeps
    // deep values off the call stack.
    void value(const Span& root, std::size_t depth) {
        using Frame = ValueFrame;
        std::vector<Frame>& stack = frames_;
        const std::size_t base = stack.size();
        Span v = root;
        for (;;) {
            const char c = w_.first(v);
            if ((c == '{' || c == '[') && w_.empty_container(v)) {
                out_.empty(c);
            } else if (c == '{') {
                Frame f{true, members_.size(), 0, w_.mark(), {}, 0, 0};
                w_.members(v, members_);
                sort_members(members_, f.first);
                stack.push_back(f);
                out_.open('{');
            } else if (c == '[') {
                stack.push_back(Frame{false, 0, 0, {}, At{w_.skip_ws(v.pos + 1), v.index + 1}, v.end - 1, 0});
                out_.open('[');
            } else if (c == '"') {
                out_.string(w_.string_now(v));
            } else if (c == 't' || c == 'f') {
                out_.boolean(c == 't');
            } else if (c == 'n') {
                out_.null();
            } else {
                out_.free_number(w_.number(v));
            }

            bool found = false;
            while (stack.size() > base) {
                Frame& f = stack.back();
                const std::size_t level = depth + (stack.size() - base);
                if (f.object) {
                    if (f.first + f.next < members_.size()) {
                        const Member& m = members_[f.first + f.next];
                        out_.member(m, level, f.next++ > 0);
                        v = m.value;
                        found = true;
                        break;
                    }
                    members_.resize(f.first);
                    w_.release(f.mark);
                } else if (f.cursor.pos < f.end) {
                    out_.element(level, f.count++ > 0);
                    v.pos = f.cursor.pos;
                    v.index = f.cursor.index;
                    std::uint32_t next = f.cursor.index;
                    v.end = w_.end_of(v.pos, next, v.plain);
                    std::size_t i = w_.skip_ws(v.end);
                    if (i < f.end) i = w_.skip_ws(i + 1); // past the comma
                    f.cursor = At{i, next};
                    found = true;
                    break;
                }
                const bool object = f.object;
                stack.pop_back();
                out_.close(level - 1, object);
            }
            if (!found) return;
        }
    }

    Sink out_;
    std::vector<ValueFrame> frames_; // the open containers of value(), innermost last
};

} // namespace

Error check(const Body& body, const BodyView& view) {
    Reader r(body);
    return r.check_view(view);
}

void print(const Body& body, const BodyView& view, std::string& out, bool colour, std::size_t spill_at,
           const std::function<void(std::string&)>& spill) {
    Printer<TextSink> p(body, out, colour, spill_at, spill);
    p.print_view(view);
}

void print_lines(const Body& body, const BodyView& view, bool list, std::string& out, std::size_t spill_at,
                 const std::function<void(std::string&)>& spill) {
    Printer<TextSink> p(body, out, false, spill_at, spill, true);
    p.print_lines(view, list);
}

void walk(const Body& body, const BodyView& view, Events& events) {
    Printer<EventSink> p(body, events);
    p.print_view(view);
}

} // namespace qv::json
