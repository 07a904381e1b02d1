// Passes over a received text 64 bytes at a time, on bit masks of the bytes that matter.
//
// scan_text checks a text and records where its containers end in one pass. It accepts only what
// parse surely accepts, and says so: for anything else (an error, or a text at one of parse's own
// limits) the caller lets parse decide, so that every error and every borderline text comes out as
// parse has it. index_containers records where the containers of a text that parse accepted end.
#include "pkg/json/body.h"
#include "pkg/json/detail.h"
#include "pkg/json/json.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h> // AVX2 and carry-less multiplication, used where the processor has them
#endif

namespace qv::json::detail {

namespace {

// The bytes of a block of 64 that matter, a bit each (bit k: byte k).
struct Masks {
    std::uint64_t quote;      // "
    std::uint64_t backslash;  // a backslash
    std::uint64_t blank;      // white space: blank, tab, line feed, carriage return
    std::uint64_t structural; // { } [ ] : , (the wide scan also sets 0x0C and 0x1A, control bytes)
    std::uint64_t bracket;    // { } [ ]
    std::uint64_t control;    // below 0x20
};

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_structural(unsigned char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// Byte by byte: for processors without the vector instructions below.
Masks masks_bytes(const char* p) {
    Masks m{};
    for (unsigned k = 0; k < 64; ++k) {
        const auto c = static_cast<unsigned char>(p[k]);
        const std::uint64_t bit = std::uint64_t{1} << k;
        if (c == '"') m.quote |= bit;
        if (c == '\\') m.backslash |= bit;
        if (is_blank(c)) m.blank |= bit;
        if (is_structural(c)) m.structural |= bit;
        if (c == '{' || c == '}' || c == '[' || c == ']') m.bracket |= bit;
        if (c < 0x20) m.control |= bit;
    }
    return m;
}

// The running parity of the quotes: bit k set when an odd number of quote bits lie at or below k.
std::uint64_t prefix_xor(std::uint64_t x) {
    for (int shift = 1; shift < 64; shift *= 2)
        x ^= x << shift;
    return x;
}

#if defined(__SSE2__)
inline unsigned mask_of(__m128i block, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}

Masks masks_sse2(const char* p) {
    Masks m{};
    for (int k = 0; k < 4; ++k) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        // '[' and ']' are '{' and '}' but for the bit 0x20.
        const __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));
        const int at = 16 * k;
        m.quote |= std::uint64_t{mask_of(b, '"')} << at;
        m.backslash |= std::uint64_t{mask_of(b, '\\')} << at;
        m.blank |= std::uint64_t{mask_of(b, ' ') | mask_of(b, '\t') | mask_of(b, '\n') | mask_of(b, '\r')}
                   << at;
        const unsigned brackets = mask_of(folded, '{') | mask_of(folded, '}');
        m.bracket |= std::uint64_t{brackets} << at;
        m.structural |= std::uint64_t{brackets | mask_of(b, ':') | mask_of(b, ',')} << at;
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);
        m.control |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(low))} << at;
    }
    return m;
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i eq(__m256i a, __m256i b) {
    return _mm256_cmpeq_epi8(a, b);
}

[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t bits(__m256i lo, __m256i hi) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

// Blanks and structural bytes are found by looking up their low four bits in a table of 16 (a byte
// from 0x80 up looks up zero): a byte is a blank when the entry is the byte itself, and structural
// when the entry is the byte with the bit 0x20 set ('[' and '{' differ by it, as do ']' and '}').
// That also takes 0x0C and 0x1A for ',' and ':': control bytes, which no valid text has there.
[[gnu::target("avx2"), gnu::always_inline]] inline Masks masks_avx2(const char* p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i blanks =
        _mm256_setr_epi8(' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1, ' ', -1, -1,
                         -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1);
    const __m256i structurals = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0, //
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0);
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    const __m256i top = _mm256_set1_epi8(0x1F);
    Masks m;
    m.quote = bits(eq(lo, _mm256_set1_epi8('"')), eq(hi, _mm256_set1_epi8('"')));
    m.backslash = bits(eq(lo, _mm256_set1_epi8('\\')), eq(hi, _mm256_set1_epi8('\\')));
    m.blank = bits(eq(_mm256_shuffle_epi8(blanks, lo), lo), eq(_mm256_shuffle_epi8(blanks, hi), hi));
    m.structural = bits(eq(_mm256_shuffle_epi8(structurals, lo), _mm256_or_si256(lo, bit5)),
                        eq(_mm256_shuffle_epi8(structurals, hi), _mm256_or_si256(hi, bit5)));
    m.control = bits(eq(_mm256_min_epu8(lo, top), lo), eq(_mm256_min_epu8(hi, top), hi));
    const __m256i flo = _mm256_or_si256(lo, bit5);
    const __m256i fhi = _mm256_or_si256(hi, bit5);
    m.bracket = bits(_mm256_or_si256(eq(flo, _mm256_set1_epi8('{')), eq(flo, _mm256_set1_epi8('}'))),
                     _mm256_or_si256(eq(fhi, _mm256_set1_epi8('{')), eq(fhi, _mm256_set1_epi8('}'))));
    return m;
}

[[gnu::target("pclmul"), gnu::always_inline]] inline std::uint64_t prefix_xor_clmul(std::uint64_t x) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0)));
}

bool has_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
}
#endif

// What may follow a number or a literal: where the run of bytes that are none of these ends, or
// the end of the text (the zero bytes after it; a zero byte in the text is refused elsewhere).
bool ends_scalar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_blank(u) || is_structural(u) || c == '"' || c == '\0';
}

// Numbers longer than this, or with an exponent of more digits, are left to parse (whose own
// limits lie far beyond).
constexpr std::size_t kLongNumber = 1 << 20;
constexpr std::size_t kExponentDigits = 9;

// The grammar, as what it expects next: the states of the checking scan.
enum State : std::uint8_t {
    ValueTop,      // the top value
    ValueInObject, // a member's value: after a colon
    ValueInArray,  // an element: after a comma in an array
    ValueOrClose,  // after '['
    KeyOrClose,    // after '{'
    Key,           // after a comma in an object
    Colon,         // after a key
    AfterMember,   // a comma or '}'
    AfterElement,  // a comma or ']'
    End,           // after the top value: only white space
    Error,         // not valid: stays so
    States,
};

// The tokens, by their first byte.
enum Token : std::uint8_t {
    TQuote,
    TOpenObject,
    TOpenArray,
    TCloseObject,
    TCloseArray,
    TColon,
    TComma,
    TScalar, // the first byte of a number or a literal
    TOther,
    Tokens,
};

constexpr auto kToken = [] {
    std::array<std::uint8_t, 256> c{};
    c.fill(TOther);
    c['"'] = TQuote;
    c['{'] = TOpenObject;
    c['['] = TOpenArray;
    c['}'] = TCloseObject;
    c[']'] = TCloseArray;
    c[':'] = TColon;
    c[','] = TComma;
    for (unsigned char b : std::string_view("-0123456789tfn"))
        c[b] = TScalar;
    return c;
}();

// The state after a value that starts in each state (for a container: once it has closed).
constexpr std::uint8_t kAfter[States] = {End,   AfterMember, AfterElement, AfterElement, Error, Error,
                                         Error, Error,       Error,        Error,        Error};

// A step of the grammar: the next state times 16 (a row of kStep: the state is kept so), or one of
// these for a bracket, which opens or closes a container.
constexpr std::uint8_t kPushObject = 0xD0;
constexpr std::uint8_t kPushArray = 0xE0;
constexpr std::uint8_t kPop = 0xF0;

constexpr auto kStep = [] {
    std::array<std::uint8_t, States * 16> n{};
    n.fill(Error * 16);
    const auto set = [&](std::uint8_t state, std::uint8_t token, std::uint8_t step) {
        n[state * 16 + token] = step;
    };
    for (std::uint8_t s : {ValueTop, ValueInObject, ValueInArray, ValueOrClose}) {
        set(s, TQuote, kAfter[s] * 16);
        set(s, TScalar, kAfter[s] * 16); // its bytes are checked apart
        set(s, TOpenObject, kPushObject);
        set(s, TOpenArray, kPushArray);
    }
    set(KeyOrClose, TQuote, Colon * 16);
    set(Key, TQuote, Colon * 16);
    set(Colon, TColon, ValueInObject * 16);
    set(AfterMember, TComma, Key * 16);
    set(AfterElement, TComma, ValueInArray * 16);
    // Only these states lie inside an object (an array): the bracket closes the innermost container.
    set(AfterMember, TCloseObject, kPop);
    set(KeyOrClose, TCloseObject, kPop);
    set(AfterElement, TCloseArray, kPop);
    set(ValueOrClose, TCloseArray, kPop);
    return n;
}();

// Nesting up to this depth is checked here, deeper nesting by parse (whose limit is kMaxDepth).
constexpr std::size_t kScanDepth = 1024;

// The checking scan. The text is followed by at least 64 zero bytes, so that every block may be
// read whole and a scan for the end of a token stops there.
class Scanner {
  public:
    Scanner(Ends& ends, Nexts& nexts, ScanWidth width) : ends_(ends), nexts_(nexts), width_(width) {
        ends_.clear();
        nexts_.clear();
    }

    void expect(std::size_t length) {
        // About one container in 64 bytes is as many as pages of records have; more grows. (A guess
        // too large costs memory: the index asks for huge pages, each touched one counts whole.)
        const std::size_t guess = length / 64 + 16;
        ends_.reserve(guess);
        nexts_.reserve(guess);
    }

    // The text received so far: the blocks followed by at least 64 more bytes are checked (a token
    // or an escape is looked at where it starts, and may reach into the next block).
    void feed(std::string_view text) {
        t_ = text;
        limit_ = text.size();
        if (failed_ || !settle()) return;
        // Whole blocks from next_, up to 64 bytes before the end.
        if (text.size() >= next_ + 128) blocks(next_ + (text.size() - 64 - next_) / 64 * 64);
    }

    // The whole text, followed by 64 zero bytes.
    bool finish(std::string_view text) {
        t_ = text;
        limit_ = text.size() + 64;
        if (failed_ || !settle()) return false;
        blocks(text.size());
        return !failed_ && state_ == End * 16 && in_string_ == 0 && escape_carry_ == 0;
    }

    bool wide_numbers() const { return wide_; }

  private:
    // The blocks from next_ up to `to`.
    void blocks(std::size_t to) {
        if (failed_) return;
#if defined(__x86_64__)
        if (width_ == ScanWidth::widest && has_avx2()) return blocks_avx2(to);
#endif
        const char* p = t_.data();
        for (; next_ < to; next_ += 64) {
#if defined(__SSE2__)
            const Masks m = width_ == ScanWidth::bytes ? masks_bytes(p + next_) : masks_sse2(p + next_);
#else
            const Masks m = masks_bytes(p + next_);
#endif
            const std::uint64_t quote = m.quote & ~escaped(next_, m.backslash);
            if (!block(next_, m, quote, prefix_xor(quote))) {
                failed_ = true;
                return;
            }
        }
    }

#if defined(__x86_64__)
    [[gnu::target("avx2,pclmul")]] void blocks_avx2(std::size_t to) {
        const char* p = t_.data();
        for (; next_ < to; next_ += 64) {
            const Masks m = masks_avx2(p + next_);
            const std::uint64_t quote = m.quote & ~escaped(next_, m.backslash);
            if (!block(next_, m, quote, prefix_xor_clmul(quote))) {
                failed_ = true;
                return;
            }
        }
    }
#endif

    // A number that reached the end of what had arrived, checked now that more has; false when
    // it is not valid.
    bool settle() {
        if (pending_ == kNone) return true;
        const Verdict v = scalar(pending_);
        if (v == Verdict::invalid) failed_ = true;
        if (v != Verdict::pending) pending_ = kNone;
        return !failed_;
    }

    // The bytes of the block at i that a backslash escapes (both inside and outside strings: outside
    // one, the backslash itself makes the text invalid). Checks each escape where it starts.
    [[gnu::always_inline]] std::uint64_t escaped(std::size_t i, std::uint64_t backslash) {
        std::uint64_t esc = escape_carry_;
        if ((backslash | esc) == 0) return 0;
        escape_carry_ = 0;
        for (std::uint64_t b = backslash; b != 0; b &= b - 1) {
            const auto k = static_cast<unsigned>(std::countr_zero(b));
            if ((esc >> k) & 1) continue; // an escaped backslash
            if (!escape(i + k)) failed_ = true;
            if (k == 63) {
                escape_carry_ = 1;
            } else {
                esc |= std::uint64_t{2} << k;
            }
        }
        return esc;
    }

    // The escape whose backslash is at `at`. Surrogates must come in pairs (a lone one is parse's
    // to judge: it reads as U+FFFD).
    bool escape(std::size_t at) {
        const char* p = t_.data() + at;
        switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            const int u = hex4(p + 2);
            if (u < 0) return false;
            if (u < 0xD800 || u > 0xDFFF) return true;
            if (u <= 0xDBFF && p[6] == '\\' && p[7] == 'u') {
                const int low = hex4(p + 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    low_at_ = at + 6;
                    return true;
                }
            }
            return u >= 0xDC00 && at == low_at_;
        }
        default:
            return false;
        }
    }

    // The block of 64 bytes at i, with its masks, its unescaped quotes and their running parity.
    [[gnu::always_inline]] bool block(std::size_t i, const Masks& m, std::uint64_t quote,
                                      std::uint64_t parity) {
        if (failed_) return false;
        const std::size_t left = t_.size() - i;
        const std::uint64_t valid = left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
        // Inside a string: its opening quote and what follows, up to its closing quote.
        const std::uint64_t inside = parity ^ in_string_;
        in_string_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
        // Control bytes: none in strings, and only white space outside them.
        if ((m.control & valid & (inside | ~m.blank)) != 0) return false;
        // Numbers and literals: runs of bytes that are none of the others.
        const std::uint64_t scalars = valid & ~inside & ~quote & ~m.blank & ~m.structural;
        const std::uint64_t starts = scalars & ~((scalars << 1) | scalar_carry_);
        scalar_carry_ = scalars >> 63;
        // The grammar: most tokens only move it on, by a table. The state lives in a local for
        // the loop (a member would be stored and loaded at every token).
        std::uint32_t state = state_;
        const auto* bytes = reinterpret_cast<const unsigned char*>(t_.data()) + i;
        for (std::uint64_t e = (quote & inside) | (m.structural & ~inside) | starts; e != 0; e &= e - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(e));
            const std::uint8_t step = kStep[state + kToken[bytes[k]]];
            if (step < kPushObject) [[likely]] {
                state = step;
            } else if (step == kPop) {
                const Open& o = open_.back();
                ends_[o.number] = i + k;
                nexts_[o.number] = static_cast<std::uint32_t>(ends_.size());
                state = o.after;
                open_.pop_back();
            } else {
                if (open_.size() >= kScanDepth) return false; // deep: parse judges
                open_.push_back(Open{static_cast<std::uint32_t>(ends_.size()), kAfter[state / 16] * 16u});
                ends_.push_back(0);
                nexts_.push_back(0);
                state = step == kPushObject ? KeyOrClose * 16 : ValueOrClose * 16;
            }
        }
        if (state == Error * 16) return false;
        state_ = state;
        // Numbers and literals: most end in their block, where the masks tell their length.
        for (std::uint64_t e = starts; e != 0; e &= e - 1) {
            const auto k = static_cast<unsigned>(std::countr_zero(e));
            const auto length = static_cast<unsigned>(std::countr_one(scalars >> k));
            if (k + length < 64) {
                if (!scalar(t_.data() + i + k, length)) return false;
                continue;
            }
            const Verdict v = scalar(i + k);
            if (v == Verdict::invalid) return false;
            if (v == Verdict::pending) pending_ = i + k; // the last token of what has arrived
        }
        return true;
    }

    enum class Verdict { valid, invalid, pending };

    // The number or literal at `at`, as far as it has arrived: pending when it may go on past that.
    Verdict scalar(std::size_t at) {
        std::size_t end = at;
        while (end < limit_ && !ends_scalar(t_[end]))
            ++end;
        if (end == limit_) return Verdict::pending;
        return scalar(t_.data() + at, end - at) ? Verdict::valid : Verdict::invalid;
    }

    // The `n` bytes at p, which are all of a token: whether they are a number or a literal.
    bool scalar(const char* p, std::size_t n) {
        switch (*p) {
        case 't':
            return n == 4 && std::memcmp(p, "true", 4) == 0;
        case 'f':
            return n == 5 && std::memcmp(p, "false", 5) == 0;
        case 'n':
            return n == 4 && std::memcmp(p, "null", 4) == 0;
        default:
            break;
        }
        if (n > kLongNumber) return false;
        const char* const e = p + n;
        if (*p == '-') ++p;
        const char* const whole = p;
        if (p == e || !is_digit(*p)) return false;
        if (*p == '0') {
            ++p;
        } else {
            while (p < e && is_digit(*p))
                ++p;
        }
        const auto whole_digits = static_cast<std::size_t>(p - whole);
        if (p < e && *p == '.') {
            ++p;
            if (p == e || !is_digit(*p)) return false;
            while (p < e && is_digit(*p))
                ++p;
        }
        std::size_t exponent = 0; // its value when positive
        if (p < e && (*p == 'e' || *p == 'E')) {
            ++p;
            const bool negative = p < e && *p == '-';
            if (p < e && (*p == '+' || *p == '-')) ++p;
            if (p == e || !is_digit(*p)) return false;
            while (p < e && *p == '0')
                ++p;
            const char* const from = p;
            while (p < e && is_digit(*p))
                ++p;
            if (static_cast<std::size_t>(p - from) > kExponentDigits) return false;
            if (!negative)
                for (const char* d = from; d < p; ++d)
                    exponent = exponent * 10 + static_cast<std::size_t>(*d - '0');
        }
        // Below 10^290 the number is far inside a double's range.
        if (whole_digits + exponent > 290) wide_ = true;
        return p == e;
    }

    static constexpr std::size_t kNone = std::size_t(-1);

    std::string_view t_;
    std::size_t limit_ = 0; // bytes of t_ that may be read
    Ends& ends_;
    Nexts& nexts_;
    ScanWidth width_;
    std::size_t next_ = 0;        // the next block to check
    std::size_t pending_ = kNone; // a number whose end had not arrived
    // An open container: its number, and the state after it closes (times 16).
    struct Open {
        std::uint32_t number;
        std::uint32_t after;
    };
    std::vector<Open> open_; // innermost last
    std::uint32_t state_ = ValueTop * 16;
    std::uint64_t in_string_ = 0;          // all ones when the block starts inside a string
    std::uint64_t escape_carry_ = 0;       // 1 when the block's first byte is escaped
    std::uint64_t scalar_carry_ = 0;       // 1 when the block starts inside a number or literal
    std::size_t low_at_ = std::size_t(-1); // the backslash of the low half of the last pair seen
    bool failed_ = false;
    bool wide_ = false;
};

// Where the containers of a text that parse accepted end, byte by byte: for the texts that
// scan_text leaves to parse, which are few, and to test scan_text's index against.
class ContainerIndex {
  public:
    ContainerIndex(std::size_t containers, Ends& ends, Nexts& nexts) : ends_(ends), nexts_(nexts) {
        ends_.assign(containers, 0);
        nexts_.assign(containers, 0);
    }

    void run(std::string_view t) {
        for (std::size_t at = 0; at < t.size(); ++at) {
            const char c = t[at];
            if (in_string_) {
                if (escape_) {
                    escape_ = false;
                } else if (c == '\\') {
                    escape_ = true;
                } else if (c == '"') {
                    in_string_ = false;
                }
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '{' || c == '[') {
                open_.push_back(count_++);
            } else if (c == '}' || c == ']') {
                ends_[open_.back()] = at;
                nexts_[open_.back()] = count_;
                open_.pop_back();
            }
        }
    }

  private:
    Ends& ends_;
    Nexts& nexts_;
    std::vector<std::uint32_t> open_;
    std::uint32_t count_ = 0;
    bool in_string_ = false;
    bool escape_ = false; // the next byte is escaped
};

} // namespace

struct TextScan::Impl {
    Scanner scanner;
};

TextScan::TextScan(Ends& ends, Nexts& nexts, ScanWidth width)
    : impl_(std::make_unique<Impl>(Impl{Scanner(ends, nexts, width)})) {}
TextScan::~TextScan() = default;

void TextScan::expect(std::size_t length) {
    impl_->scanner.expect(length);
}

void TextScan::feed(std::string_view received) {
    impl_->scanner.feed(received);
}

bool TextScan::finish(std::string_view text) {
    return impl_->scanner.finish(text);
}

bool TextScan::wide_numbers() const {
    return impl_->scanner.wide_numbers();
}

bool scan_text(std::string_view text, ScanWidth width, Ends& ends, Nexts& nexts, bool& wide_numbers) {
    TextScan scan(ends, nexts, width);
    scan.expect(text.size());
    const bool sure = scan.finish(text);
    wide_numbers = scan.wide_numbers();
    return sure;
}

void index_containers(std::string_view text, std::size_t containers, Ends& ends, Nexts& nexts) {
    ContainerIndex(containers, ends, nexts).run(text);
}

} // namespace qv::json::detail
