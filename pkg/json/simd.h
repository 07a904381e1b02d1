// The vector helpers of every pass over a JSON text: the masks of the bytes that matter in a block
// of 64 (the scanner), and where a string or a number that starts at a given byte ends (the walker).
// Each comes in the widest form the processor has, a form every x86-64 processor has (SSE2) and a
// byte-by-byte form; all find the same (the tests compare them).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h> // AVX-512, AVX2 and carry-less multiplication, used where the processor has them
#endif

namespace qv::json::detail {

// Every text that is passed over is followed by this many zero bytes, so that a block that starts
// inside the text may be read whole, and a scan for the end of a token stops at the end.
inline constexpr std::size_t kPadding = 64;

inline bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_structural(unsigned char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// What may follow a number or a literal: white space, a structural byte, a quote or the zero bytes
// after the text (a zero byte inside a text is refused elsewhere). In a checked text only white
// space, a comma, a closing bracket or the end follow one.
inline bool ends_scalar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_blank(u) || is_structural(u) || c == '"' || c == '\0';
}

// ---- blocks of 64 bytes as bit masks (bit k: byte k) ----

struct Masks {
    std::uint64_t quote;      // "
    std::uint64_t backslash;  // a backslash
    std::uint64_t blank;      // white space: blank, tab, line feed, carriage return
    std::uint64_t structural; // { } [ ] : , (the wide form also sets 0x0C and 0x1A, control bytes)
    std::uint64_t bracket;    // { } [ ]
    std::uint64_t control;    // below 0x20
};

// Byte by byte: for processors without the vector instructions below.
inline Masks masks_bytes(const char* p) {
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
inline std::uint64_t prefix_xor(std::uint64_t x) {
    for (int shift = 1; shift < 64; shift *= 2)
        x ^= x << shift;
    return x;
}

#if defined(__SSE2__)
// The bytes of a block of 16 equal to c.
inline unsigned mask_of(__m128i block, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}

inline Masks masks_sse2(const char* p) {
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

// The same in one register of 64 bytes (AVX-512BW): each comparison gives its mask at once, and
// the tables of 16 are repeated in the register's four lanes.
struct WideTables {
    alignas(64) char blanks[64];
    alignas(64) char structurals[64];
};
inline constexpr WideTables kWideTables = [] {
    WideTables t{};
    for (int lane = 0; lane < 64; lane += 16) {
        for (int k = 0; k < 16; ++k)
            t.blanks[lane + k] = -1;
        t.blanks[lane] = ' ';
        t.blanks[lane + 9] = '\t';
        t.blanks[lane + 10] = '\n';
        t.blanks[lane + 13] = '\r';
        t.structurals[lane + 10] = ':';
        t.structurals[lane + 11] = '{';
        t.structurals[lane + 12] = ',';
        t.structurals[lane + 13] = '}';
    }
    return t;
}();

[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Masks masks_avx512(const char* p) {
    const __m512i b = _mm512_loadu_si512(p);
    const __m512i blanks = _mm512_load_si512(kWideTables.blanks);
    const __m512i structurals = _mm512_load_si512(kWideTables.structurals);
    const __m512i folded = _mm512_or_si512(b, _mm512_set1_epi8(0x20));
    Masks m;
    m.quote = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('"'));
    m.backslash = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\\'));
    m.blank = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(blanks, b), b);
    m.structural = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(structurals, b), folded);
    m.control = _mm512_cmplt_epu8_mask(b, _mm512_set1_epi8(0x20));
    m.bracket = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) |
                _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
    return m;
}

[[gnu::target("pclmul"), gnu::always_inline]] inline std::uint64_t prefix_xor_clmul(std::uint64_t x) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0)));
}

inline bool has_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
}

inline bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
}
#endif

// ---- the end of a token in a checked text ----

// Where the number or literal that starts at `pos` of a checked text ends. Its end lies within the
// text or at its end, where the zero bytes after it stop the scan.
// Inlined, as scan_string: the walk of every member of every record comes here.
[[gnu::always_inline]] inline std::size_t scalar_end(std::string_view t, std::size_t pos) {
#if defined(__SSE2__)
    const char* base = t.data();
    for (const char* p = base + pos + 1;; p += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bytes up to a blank (unsigned), a comma, or '}' and ']' (which differ from each other by
        // 0x20): what may follow a scalar in a checked text.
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
template <bool High = true>
[[gnu::always_inline]] inline StringScan scan_string(std::string_view t, std::size_t open) {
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

inline std::size_t string_end(std::string_view t, std::size_t open) {
    return scan_string<false>(t, open).end;
}

} // namespace qv::json::detail
