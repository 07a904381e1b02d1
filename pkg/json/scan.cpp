// Passes over a received text 64 bytes at a time, on bit masks of the bytes that matter.
//
// scan_text checks a text and records where its containers end in one pass. It accepts only what
// parse surely accepts, and says so: for anything else (an error, or a text at one of parse's own
// limits) the caller lets parse decide, so that every error and every borderline text comes out as
// parse has it. index_containers records where the containers of a text that parse accepted end.
#include "pkg/json/scan.h"

#include "pkg/json/detail.h"
#include "pkg/json/simd.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>

namespace qv::json::detail {

namespace {

// Numbers longer than this, or with an exponent of more digits, are left to parse (whose own
// limits lie far beyond).
constexpr std::size_t kLongNumber = 1 << 20;
constexpr std::size_t kExponentDigits = 9;

// The grammar, as what it expects next: the states of the checking scan. Invalid is the first and
// End the last (the packed steps below rely on both).
enum class State : std::uint8_t {
    Invalid,       // not valid: stays so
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
};
constexpr std::size_t kStates = 11;

// A state as the scan keeps it: its number times 6, the place of its next state in a packed step.
constexpr std::uint32_t code(State s) {
    return static_cast<std::uint32_t>(s) * 6;
}

// The state after a value that starts in each state (for a container: once it has closed).
constexpr State after(State s) {
    switch (s) {
    case State::ValueTop:
        return State::End;
    case State::ValueInObject:
        return State::AfterMember;
    case State::ValueInArray:
    case State::ValueOrClose:
        return State::AfterElement;
    default:
        return State::Invalid;
    }
}

// The tokens that only move the grammar on (brackets also open or close a container), by their
// first byte; every other byte is a token of none of these kinds.
enum class Token : std::uint8_t { Quote, Colon, Comma, Scalar, Other };
constexpr std::size_t kTokens = 5;

// A token's step for every state at once: the code of the next state of state s in the six bits at
// code(s). The next state is then a shift and a mask of the current one, which keeps the chain
// from token to token short (a table indexed by the state would put a load on it). Invalid's bits
// are zero, so it stays; End's are the top four, which hold the code of Invalid, the only state
// after End.
using Step = std::uint64_t;

constexpr Step pack(const std::array<State, kStates>& next) {
    Step s = 0;
    for (std::size_t k = 0; k < kStates; ++k)
        s |= Step{code(next[k])} << (k * 6);
    return s;
}

constexpr std::array<Step, kTokens> kSteps = [] {
    std::array<std::array<State, kStates>, kTokens> n{}; // every state to Invalid
    const auto set = [&](Token t, State from, State to) {
        n[static_cast<std::size_t>(t)][static_cast<std::size_t>(from)] = to;
    };
    for (State s : {State::ValueTop, State::ValueInObject, State::ValueInArray, State::ValueOrClose}) {
        set(Token::Quote, s, after(s));
        set(Token::Scalar, s, after(s)); // its bytes are checked apart
    }
    set(Token::Quote, State::KeyOrClose, State::Colon);
    set(Token::Quote, State::Key, State::Colon);
    set(Token::Colon, State::Colon, State::ValueInObject);
    set(Token::Comma, State::AfterMember, State::Key);
    set(Token::Comma, State::AfterElement, State::ValueInArray);
    std::array<Step, kTokens> steps{};
    for (std::size_t t = 0; t < kTokens; ++t)
        steps[t] = pack(n[t]);
    return steps;
}();
static_assert(code(State::End) == 60 && code(State::Invalid) == 0);

// The packed step of each byte that starts a token other than a bracket.
constexpr auto kByteStep = [] {
    std::array<Step, 256> c{};
    c.fill(kSteps[static_cast<std::size_t>(Token::Other)]);
    c['"'] = kSteps[static_cast<std::size_t>(Token::Quote)];
    c[':'] = kSteps[static_cast<std::size_t>(Token::Colon)];
    c[','] = kSteps[static_cast<std::size_t>(Token::Comma)];
    for (unsigned char b : std::string_view("-0123456789tfn"))
        c[b] = kSteps[static_cast<std::size_t>(Token::Scalar)];
    return c;
}();

// The next state by a packed step.
[[gnu::always_inline]] inline std::uint32_t next_state(Step step, std::uint32_t state) {
    return static_cast<std::uint32_t>(step >> state) & 63;
}

// Brackets, by state code: the state after the value a container opened in it holds (Invalid where
// no value may start), and whether '}' or ']' may close the innermost container there. Only these
// states lie inside an object (an array), so the bracket closes the innermost container.
constexpr auto kAfterOpen = [] {
    std::array<std::uint8_t, 64> a{};
    for (std::size_t k = 0; k < kStates; ++k)
        a[k * 6] = static_cast<std::uint8_t>(code(after(static_cast<State>(k))));
    return a;
}();
constexpr std::uint64_t kClosesObject =
    std::uint64_t{1} << code(State::AfterMember) | std::uint64_t{1} << code(State::KeyOrClose);
constexpr std::uint64_t kClosesArray =
    std::uint64_t{1} << code(State::AfterElement) | std::uint64_t{1} << code(State::ValueOrClose);

// The width a scan asked for runs with, on this processor: the widest it has, or the one asked
// for where it has it, else the next narrower.
ScanWidth usable(ScanWidth width) {
#if defined(__x86_64__)
    if ((width == ScanWidth::widest || width == ScanWidth::avx512) && has_avx512()) return ScanWidth::avx512;
    if ((width == ScanWidth::widest || width == ScanWidth::avx512 || width == ScanWidth::avx2) && has_avx2())
        return ScanWidth::avx2;
#endif
#if defined(__SSE2__)
    if (width != ScanWidth::bytes) return ScanWidth::sse2;
#endif
    return ScanWidth::bytes;
}

// Nesting up to this depth is checked here, deeper nesting by parse (whose limit is kMaxDepth).
constexpr std::size_t kScanDepth = 1024;

// The checking scan. The text is followed by at least 64 zero bytes, so that every block may be
// read whole and a scan for the end of a token stops there.
class ScanState {
  public:
    ScanState(Ends& ends, Nexts& nexts, ScanWidth width) : ends_(ends), nexts_(nexts), width_(usable(width)) {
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
        return !failed_ && state_ == code(State::End) && in_string_ == 0 && escape_carry_ == 0;
    }

    bool wide_numbers() const { return wide_; }

  private:
    // The blocks from next_ up to `to`, with the masks of the width the scan was made with. Each
    // vector width has its own loop, compiled for its instructions (the helpers of simd.h inline
    // only into a function compiled for theirs).
    void blocks(std::size_t to) {
        if (failed_) return;
#if defined(__x86_64__)
        if (width_ == ScanWidth::avx512) return blocks_avx512(to);
        if (width_ == ScanWidth::avx2) return blocks_avx2(to);
#endif
        const char* p = t_.data();
        for (; next_ < to; next_ += 64) {
#if defined(__SSE2__)
            const Masks m = width_ == ScanWidth::bytes ? masks_bytes(p + next_) : masks_sse2(p + next_);
#else
            const Masks m = masks_bytes(p + next_);
#endif
            const std::uint64_t quote = m.quote & ~escaped(next_, m.backslash);
            if (!block(next_, m, quote, prefix_xor(quote))) return fail();
        }
    }

#if defined(__x86_64__)
    [[gnu::target("avx512f,avx512bw,bmi,bmi2,pclmul")]] void blocks_avx512(std::size_t to) {
        const char* p = t_.data();
        for (; next_ < to; next_ += 64) {
            const Masks m = masks_avx512(p + next_);
            const std::uint64_t quote = m.quote & ~escaped(next_, m.backslash);
            if (!block(next_, m, quote, prefix_xor_clmul(quote))) return fail();
        }
    }

    [[gnu::target("avx2,pclmul")]] void blocks_avx2(std::size_t to) {
        const char* p = t_.data();
        for (; next_ < to; next_ += 64) {
            const Masks m = masks_avx2(p + next_);
            const std::uint64_t quote = m.quote & ~escaped(next_, m.backslash);
            if (!block(next_, m, quote, prefix_xor_clmul(quote))) return fail();
        }
    }
#endif

    void fail() {
        failed_ = true;
    }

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
        // The grammar: most tokens only move it on, by their packed step; a bracket also opens or
        // closes a container. The state lives in a local for the loop (a member would be stored and
        // loaded at every token).
        std::uint32_t state = state_;
        const auto* bytes = reinterpret_cast<const unsigned char*>(t_.data()) + i;
        const std::uint64_t brackets = m.bracket & ~inside;
        for (std::uint64_t e = (quote & inside) | (m.structural & ~inside) | starts; e != 0; e &= e - 1) {
            const auto k = static_cast<unsigned>(std::countr_zero(e));
            if (((brackets >> k) & 1) == 0) [[likely]] {
                state = next_state(kByteStep[bytes[k]], state);
                continue;
            }
            const unsigned char c = bytes[k];
            if (c == '{' || c == '[') {
                const std::uint32_t then = kAfterOpen[state];
                if (then == code(State::Invalid)) return false;
                if (open_.size() >= kScanDepth) return false; // deep: parse judges
                open_.push_back(Open{static_cast<std::uint32_t>(ends_.size()), then});
                ends_.push_back(0);
                nexts_.push_back(0);
                state = c == '{' ? code(State::KeyOrClose) : code(State::ValueOrClose);
                continue;
            }
            if ((((c == '}' ? kClosesObject : kClosesArray) >> state) & 1) == 0) return false;
            const Open& o = open_.back();
            ends_[o.number] = i + k;
            nexts_[o.number] = static_cast<std::uint32_t>(ends_.size());
            state = o.after;
            open_.pop_back();
        }
        if (state == code(State::Invalid)) return false;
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
    // An open container: its number, and the state after it closes (its code).
    struct Open {
        std::uint32_t number;
        std::uint32_t after;
    };
    std::vector<Open> open_; // innermost last
    std::uint32_t state_ = code(State::ValueTop);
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

struct Scanner::Impl {
    ScanState scanner;
};

Scanner::Scanner(Ends& ends, Nexts& nexts, ScanWidth width)
    : impl_(std::make_unique<Impl>(Impl{ScanState(ends, nexts, width)})) {}
Scanner::~Scanner() = default;

void Scanner::expect(std::size_t length) {
    impl_->scanner.expect(length);
}

void Scanner::feed(std::string_view received) {
    impl_->scanner.feed(received);
}

bool Scanner::finish(std::string_view text) {
    return impl_->scanner.finish(text);
}

bool Scanner::wide_numbers() const {
    return impl_->scanner.wide_numbers();
}

bool scan_text(std::string_view text, ScanWidth width, Ends& ends, Nexts& nexts, bool& wide_numbers) {
    Scanner scan(ends, nexts, width);
    scan.expect(text.size());
    const bool sure = scan.finish(text);
    wide_numbers = scan.wide_numbers();
    return sure;
}

bool has_width(ScanWidth width) {
    return usable(width) == width;
}

void index_containers(std::string_view text, std::size_t containers, Ends& ends, Nexts& nexts) {
    ContainerIndex(containers, ends, nexts).run(text);
}

} // namespace qv::json::detail
