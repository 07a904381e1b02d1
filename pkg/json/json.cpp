#include "pkg/json/json.h"

#include "pkg/errors/ascii.h"
#include "pkg/json/detail.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace qv::json {

using errors::New;

namespace {

// ---- parsing ----

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at i, or -1.
int escape_unit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t j = i + 2; j < i + 6; ++j) {
        int h = hex_value(s[j]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// Replaces every "\uXXXX" escape of a lone surrogate with "\ufffd" (the same length, so error
// offsets stay true). Escapes only occur inside strings, so a plain scan of backslashes suffices.
// Returns false when there was nothing to replace.
bool replace_lone_surrogates(std::string& s) {
    bool changed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') continue;
        int unit = escape_unit(s, i);
        if (unit < 0) {
            ++i; // any other escape: skip the escaped character
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int next = escape_unit(s, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 11; // a proper pair
                continue;
            }
        } else if (unit < 0xDC00 || unit > 0xDFFF) {
            i += 5;
            continue;
        }
        s.replace(i, 6, "\\ufffd");
        changed = true;
        i += 5;
    }
    return changed;
}

std::string describe(const boost::system::error_code& ec, std::string_view text, std::size_t offset) {
    namespace e = boost::json;
    if (ec == e::error::incomplete) return "unexpected end of input";
    if (ec == e::error::syntax) {
        if (offset >= text.size()) return "unexpected end of input";
        unsigned char c = static_cast<unsigned char>(text[offset]);
        char buf[40];
        if (c > 0x20 && c < 0x7f) {
            std::snprintf(buf, sizeof buf, "invalid character '%c'", c);
        } else {
            std::snprintf(buf, sizeof buf, "invalid byte 0x%02x", c);
        }
        return buf;
    }
    if (ec == e::error::extra_data) return "unexpected data after the document";
    if (ec == e::error::too_deep) return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    if (ec == e::error::exponent_overflow) return "number exponent out of range";
    if (ec == e::error::expected_hex_digit) return "invalid \\u escape: expected a hex digit";
    if (ec == e::error::expected_utf16_escape || ec == e::error::illegal_leading_surrogate ||
        ec == e::error::illegal_trailing_surrogate) {
        return "invalid surrogate pair in \\u escape";
    }
    return ec.message();
}

Error parse_error(std::string_view text, std::size_t offset, const boost::system::error_code& ec) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return New("json: " + describe(ec, text, offset) + " at line " + std::to_string(line) + ", column " +
               std::to_string(offset - line_start + 1));
}

// Builds values as Boost.JSON's own parser does, except for numbers with a fraction or an exponent:
// the library's fast conversion is off by one unit in the last place for many decimal literals
// (7.57801369182106e-11), so the literal is converted again, correctly rounded.
struct ExactHandler {
    static constexpr std::size_t max_object_size = object::max_size();
    static constexpr std::size_t max_array_size = array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    boost::json::value_stack st;
    std::string number;       // the parts of a number literal that spans pieces of input
    bool string_open = false; // a part of the current string has been pushed

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    bool on_object_end(std::size_t n, ec_t&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t n, ec_t&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        guard_start(s);
        st.push_chars(s);
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        guard_start(s);
        st.push_string(s);
        string_open = false;
        return true;
    }
    // A string that begins with the invalid byte 0xFF begins with U+FFFD instead (how it is printed
    // anyway): a leading 0xFF marks the integers that keep their digits.
    void guard_start(sv& s) {
        if (s.empty() || string_open) return;
        string_open = true;
        if (s.front() != '\xFF') return;
        st.push_chars("\xEF\xBF\xBD");
        s.remove_prefix(1);
    }
    bool on_number_part(sv s, ec_t&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, sv, ec_t&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, sv, ec_t&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, sv s, ec_t&) {
        number.append(s.data(), s.size());
        // An integer literal too long for 64 bits: its digits are kept.
        if (number.find_first_of(".eE") == std::string::npos) {
            number.insert(number.begin(), '\xFF');
            st.push_string(number);
            number.clear();
            return true;
        }
        double exact = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range: keep the library's value (infinity, refused when decoded, or zero).
        if (r.ec == std::errc{} && r.ptr == number.data() + number.size()) d = exact;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, ec_t&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(ec_t&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

using ExactParser = boost::json::basic_parser<ExactHandler>;

boost::json::parse_options options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;
    return opt;
}

struct Attempt {
    value v;
    boost::system::error_code ec;
    std::size_t offset = 0;
};

Attempt parse_once(std::string_view text) {
    ExactParser p(options());
    // The document is built in one arena that it owns: a parsed document is read, not edited, so
    // its nodes need no separate allocations and are released together with it (the arena is shared:
    // objects that records take out of the document keep it alive).
    p.handler().st.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
    boost::system::error_code ec;
    std::size_t offset = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && offset < text.size()) ec = boost::json::error::extra_data;
    // Constructed, not assigned: assigning moves between storages by copying the whole document.
    if (ec) return Attempt{value(), ec, offset};
    return Attempt{p.handler().st.release(), ec, offset};
}

} // namespace

struct StreamParser::Impl {
    ExactParser p{options()};
};

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) {
    impl_->p.handler().st.reset();
}
StreamParser::~StreamParser() = default;

std::size_t StreamParser::write_some(const char* data, std::size_t size, boost::system::error_code& ec) {
    return impl_->p.write_some(true, data, size, ec);
}

void StreamParser::finish(boost::system::error_code& ec) {
    impl_->p.write_some(false, nullptr, 0, ec);
}

bool StreamParser::done() const {
    return impl_->p.done();
}

value StreamParser::release() {
    return done() ? impl_->p.handler().st.release() : value();
}

namespace {

// ---- writing ----

constexpr const char kHex[] = "0123456789abcdef";

// Bytes that go out as they are: printable ASCII except the quote and the backslash.
constexpr bool plain_byte(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

constexpr bool cont(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or, negated, the length of
// its maximal ill-formed subpart (at least 1), which becomes one U+FFFD.
int utf8_sequence(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t j) -> int {
        return j < s.size() ? static_cast<unsigned char>(s[j]) : -1;
    };
    const int lead = at(i);
    int need;
    int lo = 0x80;
    int hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        int c = at(i + k);
        bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0 && cont(static_cast<unsigned char>(c)));
        if (!ok) return -k;
    }
    return need + 1;
}

void write_int(std::string& out, std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void write_uint(std::string& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// Writes a scalar (anything but an object or an array) in its compact form, without colour.
void write_scalar(std::string& out, const value& v) {
    switch (v.kind()) {
    case kind::null:
        out += "null";
        break;
    case kind::bool_:
        out += v.get_bool() ? "true" : "false";
        break;
    case kind::int64:
        write_int(out, v.get_int64());
        break;
    case kind::uint64:
        write_uint(out, v.get_uint64());
        break;
    case kind::double_:
        write_double(out, v.get_double());
        break;
    case kind::string:
        if (is_big_integer(v))
            out.append(v.get_string().data() + 1, v.get_string().size() - 1);
        else
            write_string(out, v.get_string());
        break;
    case kind::object:
    case kind::array:
        break;
    }
}

constexpr std::string_view kReset = "\x1b[0m";

std::string_view colour_of(kind k) {
    switch (k) {
    case kind::string:
        return "\x1b[32;1m";
    case kind::int64:
    case kind::uint64:
    case kind::double_:
        return "\x1b[36;1m";
    case kind::bool_:
        return "\x1b[33;1m";
    case kind::null:
        return "\x1b[30;1m";
    default:
        return {};
    }
}

// ---- decoding ----

Error key_error(std::string_view key, std::string_view what) {
    std::string msg = "json: key ";
    write_string(msg, key);
    msg += ": ";
    msg += what;
    return New(std::move(msg));
}

// Why a number is not a whole number within [lo, hi], or an empty text when it is one.
template <class T> std::string_view whole_number(const value& v, T& out) {
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    if (v.is_int64()) {
        std::int64_t n = v.get_int64();
        if constexpr (lo == 0) {
            if (n < 0) return "a negative number";
        }
        out = static_cast<T>(n);
        return {};
    }
    if (v.is_uint64()) {
        std::uint64_t n = v.get_uint64();
        if (n > static_cast<std::uint64_t>(hi)) return "a number out of range";
        out = static_cast<T>(n);
        return {};
    }
    double d = v.get_double();
    if (std::isfinite(d) && d != std::trunc(d)) return "a fractional number";
    if (d < 0 && lo == 0 && d != 0) return "a negative number";
    // 2^64 and 2^63 are exact doubles; the bounds exclude them.
    constexpr double lim = lo == 0 ? 18446744073709551616.0 : 9223372036854775808.0;
    if (!(d < lim) || !(d >= -lim)) return "a number out of range";
    out = static_cast<T>(d);
    return {};
}

template <class T>
Error get_whole(const object& obj, std::string_view key, T& out, std::string_view expected) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (is_big_integer(*v))
        return key_error(key, "expected " + std::string(expected) + ", found a number out of range");
    if (!v->is_number()) return wrong_kind(key, expected, *v);
    T n{};
    std::string_view why = whole_number(*v, n);
    if (!why.empty())
        return key_error(key, "expected " + std::string(expected) + ", found " + std::string(why));
    out = n;
    return {};
}

} // namespace

Result<value> parse(std::string_view text) {
    Attempt a = parse_once(text);
    if (!a.ec) return std::move(a.v);
    // Lone surrogates in \u escapes are what some writers emit for broken text; read them as U+FFFD,
    // as invalid UTF-8 bytes are.
    std::string copy(text);
    if (replace_lone_surrogates(copy)) {
        a = parse_once(copy);
        if (!a.ec) return std::move(a.v);
        return fail(parse_error(copy, a.offset, a.ec));
    }
    return fail(parse_error(text, a.offset, a.ec));
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t start = i;
        while (i < n && plain_byte(static_cast<unsigned char>(s[i])))
            ++i;
        out.append(s.data() + start, i - start);
        if (i == n) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
            }
            ++i;
            continue;
        }
        int len = utf8_sequence(s, i);
        if (len < 0) {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // A C1 control: escaped like the C0 ones, so no terminal acts on it.
            const auto u = static_cast<unsigned char>(s[i + 1]);
            char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
            out.append(esc, sizeof esc);
            i += 2;
        } else if (len == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 3;
        } else {
            out.append(s.data() + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        }
    }
    out += '"';
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null"; // JSON has no spelling for them; a number literal too large to hold reads as one
        return;
    }
    if (d == 0) {
        out += '0'; // -0 as well
        return;
    }
    // The shortest digits that read back as d, in scientific form: [-]d[.ddd]e(+|-)XX.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int k = 0;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits[k++] = *p;
    }
    ++p; // 'e'
    bool negative = *p == '-';
    ++p;
    int exp = 0;
    for (; p < r.ptr; ++p)
        exp = exp * 10 + (*p - '0');
    if (negative) exp = -exp;
    // ECMAScript's layout, with n the position of the decimal point relative to the digits.
    const int n = exp + 1;
    if (k <= n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, static_cast<std::size_t>(k));
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        out += exp < 0 ? "e-" : "e+";
        write_int(out, exp < 0 ? -exp : exp);
    }
}

std::string format_double(double d) {
    std::string out;
    write_double(out, d);
    return out;
}

void serialize_to(std::string& out, const value& root) {
    // An explicit stack of open containers keeps deep documents off the call stack.
    struct Frame {
        const value* container;
        std::size_t next;
    };
    std::vector<Frame> stack;
    const value* v = &root;
    for (;;) {
        // Write v, descending into it when it is a non-empty container.
        if (v->is_object() && !v->get_object().empty()) {
            out += '{';
            stack.push_back({v, 0});
        } else if (v->is_array() && !v->get_array().empty()) {
            out += '[';
            stack.push_back({v, 0});
        } else if (v->is_object()) {
            out += "{}";
        } else if (v->is_array()) {
            out += "[]";
        } else {
            write_scalar(out, *v);
        }
        // Find the next value to write, closing finished containers.
        v = nullptr;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.container->is_object()) {
                const object& o = f.container->get_object();
                if (f.next < o.size()) {
                    if (f.next > 0) out += ',';
                    const auto& member = o.begin()[f.next++];
                    write_string(out, member.key());
                    out += ':';
                    v = &member.value();
                    break;
                }
                out += '}';
            } else {
                const array& a = f.container->get_array();
                if (f.next < a.size()) {
                    if (f.next > 0) out += ',';
                    v = &a[f.next++];
                    break;
                }
                out += ']';
            }
            stack.pop_back();
        }
        if (v == nullptr) return;
    }
}

void serialize_object_to(std::string& out, const object& o) {
    out += '{';
    bool first = true;
    for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.key());
        out += ':';
        serialize_to(out, m.value());
    }
    out += '}';
}

std::string serialize(const value& v) {
    std::string out;
    serialize_to(out, v);
    return out;
}

namespace {

// The key as write_string shows it with regard to UTF-8: each invalid sequence as U+FFFD. Valid
// keys are returned as they are; others are rebuilt in `buf`.
std::string_view shown_key(std::string_view key, std::string& buf) {
    std::size_t i = 0;
    while (i < key.size()) {
        if (static_cast<unsigned char>(key[i]) < 0x80) {
            ++i;
            continue;
        }
        int len = utf8_sequence(key, i);
        if (len < 0) break;
        i += static_cast<std::size_t>(len);
    }
    if (i == key.size()) return key;
    buf.assign(key.substr(0, i));
    while (i < key.size()) {
        if (static_cast<unsigned char>(key[i]) < 0x80) {
            buf += key[i++];
            continue;
        }
        int len = utf8_sequence(key, i);
        if (len < 0) {
            buf += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
        } else {
            buf.append(key.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        }
    }
    return buf;
}

// Sorts an object's members for printing: keys compared as they are shown, invalid UTF-8 as U+FFFD,
// so the printed keys come out in byte order. Members are stored contiguously, so their addresses
// break ties between equal keys in stored order: a stable order without the buffer that stable_sort
// would allocate.
void sort_members(std::vector<const boost::json::key_value_pair*>::iterator begin,
                  std::vector<const boost::json::key_value_pair*>::iterator end) {
    using member = boost::json::key_value_pair;
    // Keys that are valid UTF-8 are shown as they are (shown_key returns them themselves): when all
    // are, they are compared directly, without looking at each again in every comparison.
    const bool as_stored = std::all_of(begin, end, [](const member* m) {
        std::string buf;
        return shown_key(m->key(), buf).data() == m->key().data();
    });
    if (as_stored) {
        std::sort(begin, end, [](const member* a, const member* b) {
            int c = a->key().compare(b->key());
            return c < 0 || (c == 0 && a < b);
        });
        return;
    }
    std::sort(begin, end, [](const member* a, const member* b) {
        std::string ta, tb;
        int c = shown_key(a->key(), ta).compare(shown_key(b->key(), tb));
        return c < 0 || (c == 0 && a < b);
    });
}

} // namespace

void pretty_to(std::string& out, const value& root, bool colour) {
    PrettyWriter(out, colour).value(root);
}

void pretty_to(std::string& out, const value& root, bool colour, std::size_t spill_at,
               const std::function<void(std::string&)>& spill) {
    PrettyWriter(out, colour, spill_at, spill).value(root);
}

PrettyWriter::PrettyWriter(std::string& out, bool colour, std::size_t spill_at,
                           std::function<void(std::string&)> spill)
    : out_(out), colour_(colour), spill_at_(spill_at), spill_(std::move(spill)) {}

void PrettyWriter::newline(std::size_t depth) {
    std::size_t n = 1 + 2 * depth;
    if (pad_.size() < n) pad_.resize(std::max(n, 2 * pad_.size()), ' ');
    out_.append(pad_.data(), n);
}

void PrettyWriter::next_value() {
    if (levels_.empty() || levels_.back().is_object) return; // key() wrote what precedes it
    Level& l = levels_.back();
    if (l.count++ > 0) out_ += ',';
    newline(levels_.size());
}

void PrettyWriter::scalar_done() {
    if (spill_ && out_.size() >= spill_at_) spill_(out_);
}

void PrettyWriter::begin_object() {
    next_value();
    out_ += '{';
    levels_.push_back({true, 0});
}

void PrettyWriter::begin_array() {
    next_value();
    out_ += '[';
    levels_.push_back({false, 0});
}

void PrettyWriter::end() {
    Level l = levels_.back();
    levels_.pop_back();
    // An empty container stays on one line: {} or [].
    if (l.count > 0) newline(levels_.size());
    out_ += l.is_object ? '}' : ']';
}

void PrettyWriter::key(std::string_view k) {
    Level& l = levels_.back();
    if (l.count++ > 0) out_ += ',';
    newline(levels_.size());
    if (colour_) out_ += "\x1b[34;1m";
    write_string(out_, k);
    out_ += colour_ ? "\x1b[0m: " : ": ";
}

void PrettyWriter::value(const json::value& v) {
    walk(&v, nullptr);
}

void PrettyWriter::object(const json::object& o) {
    walk(nullptr, &o);
}

void PrettyWriter::walk(const json::value* v, const json::object* o) {
    // Open containers, walked with an explicit stack so that deep documents stay off the call
    // stack. An object's members, sorted, live in members_ as the range [first, first + count),
    // released when the object closes (the list grows and shrinks as a stack).
    struct Frame {
        const json::value* array; // null: an object, whose members are in members_
        std::size_t next;
        std::size_t first;
        std::size_t count;
    };
    std::vector<Frame> stack;
    const auto open_object = [&](const json::object& obj) {
        std::size_t first = members_.size();
        for (const Member& m : obj)
            members_.push_back(&m);
        sort_members(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end());
        stack.push_back({nullptr, 0, first, obj.size()});
        begin_object();
    };
    const auto open = [&](const json::value& x) {
        if (x.is_object()) {
            open_object(x.get_object());
        } else if (x.is_array()) {
            stack.push_back({&x, 0, 0, x.get_array().size()});
            begin_array();
        } else {
            scalar(x);
        }
    };
    if (o != nullptr)
        open_object(*o);
    else
        open(*v);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.count) {
            if (f.array == nullptr) {
                const Member* m = members_[f.first + f.next++];
                key(m->key());
                open(m->value());
            } else {
                open(f.array->get_array()[f.next++]);
            }
            continue;
        }
        if (f.array == nullptr) members_.resize(f.first);
        stack.pop_back();
        end();
    }
}

void PrettyWriter::scalar(const json::value& v) {
    next_value();
    if (colour_) out_ += colour_of(is_big_integer(v) ? kind::double_ : v.kind());
    write_scalar(out_, v);
    if (colour_) out_ += kReset;
    scalar_done();
}

void PrettyWriter::string(std::string_view s) {
    next_value();
    if (colour_) out_ += colour_of(kind::string);
    write_string(out_, s);
    if (colour_) out_ += kReset;
    scalar_done();
}

void PrettyWriter::number(double d) {
    next_value();
    if (colour_) out_ += colour_of(kind::double_);
    write_double(out_, d);
    if (colour_) out_ += kReset;
    scalar_done();
}

void PrettyWriter::number(std::uint64_t n) {
    next_value();
    if (colour_) out_ += colour_of(kind::uint64);
    write_uint(out_, n);
    if (colour_) out_ += kReset;
    scalar_done();
}

void PrettyWriter::number(std::int64_t n) {
    next_value();
    if (colour_) out_ += colour_of(kind::int64);
    write_int(out_, n);
    if (colour_) out_ += kReset;
    scalar_done();
}

void PrettyWriter::boolean(bool b) {
    next_value();
    if (colour_) out_ += colour_of(kind::bool_);
    out_ += b ? "true" : "false";
    if (colour_) out_ += kReset;
    scalar_done();
}

void PrettyWriter::null() {
    next_value();
    if (colour_) out_ += colour_of(kind::null);
    out_ += "null";
    if (colour_) out_ += kReset;
    scalar_done();
}

namespace {

// find for a read or a mutable object: the member of that key, else the first whose key equals it
// ignoring ASCII case.
template <class O> auto find_member(O& obj, std::string_view key) -> decltype(&obj.begin()->value()) {
    if (auto it = obj.find(key); it != obj.end()) return &it->value();
    for (auto& m : obj) {
        if (iequals(m.key(), key)) return &m.value();
    }
    return nullptr;
}

} // namespace

const value* find(const object& obj, std::string_view key) {
    return find_member(obj, key);
}

value* find(object& obj, std::string_view key) {
    return find_member(obj, key);
}

const char* kind_name(const value& v) {
    switch (v.kind()) {
    case kind::object:
        return "an object";
    case kind::array:
        return "an array";
    case kind::string:
        return is_big_integer(v) ? "a number" : "a string";
    case kind::int64:
    case kind::uint64:
    case kind::double_:
        return "a number";
    case kind::bool_:
        return "a boolean";
    case kind::null:
        return "null";
    }
    return "an unknown value";
}

Error wrong_kind(std::string_view key, std::string_view expected, const value& found) {
    return key_error(key, "expected " + std::string(expected) + ", found " + kind_name(found));
}

namespace {

template <class V> auto record_of(V& v, std::string_view what) -> Result<decltype(&v.get_object())> {
    if (v.is_object()) return &v.get_object();
    if (v.is_null()) return nullptr;
    return fail(
        New("json: cannot decode " + std::string(what) + ": expected an object, found " + kind_name(v)));
}

} // namespace

Result<const object*> as_record(const value& v, std::string_view what) {
    return record_of(v, what);
}

Result<object*> as_record(value& v, std::string_view what) {
    return record_of(v, what);
}

Error get(const object& obj, std::string_view key, std::string& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string() || is_big_integer(*v)) return wrong_kind(key, "a string", *v);
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
}

Error get(const object& obj, std::string_view key, std::uint64_t& out) {
    return get_whole(obj, key, out, "an unsigned integer");
}

Error get(const object& obj, std::string_view key, std::int64_t& out) {
    return get_whole(obj, key, out, "an integer");
}

Error get(const object& obj, std::string_view key, double& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (is_big_integer(*v)) {
        // A numeric field is a double: a long integer is rounded to one.
        const auto& digits = v->get_string();
        std::from_chars(digits.data() + 1, digits.data() + digits.size(), out);
        if (!std::isfinite(out)) return key_error(key, "number out of range");
        return {};
    }
    if (!v->is_number()) return wrong_kind(key, "a number", *v);
    if (v->is_int64()) {
        out = static_cast<double>(v->get_int64());
    } else if (v->is_uint64()) {
        out = static_cast<double>(v->get_uint64());
    } else {
        if (!std::isfinite(v->get_double())) return key_error(key, "number out of range");
        out = v->get_double();
    }
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<double>& out) {
    double d = 0;
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (Error e = get(obj, key, d)) return e;
    out = d;
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<std::string>& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string() || is_big_integer(*v)) return wrong_kind(key, "a string", *v);
    out.emplace(v->get_string().data(), v->get_string().size());
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<bool>& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_bool()) return wrong_kind(key, "a boolean", *v);
    out = v->get_bool();
    return {};
}

Error get(const object& obj, std::string_view key, object& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return wrong_kind(key, "an object", *v);
    if (Error e = check_finite(*v, key)) return e;
    out = v->get_object();
    return {};
}

Error take(object& obj, std::string_view key, object& out) {
    value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return wrong_kind(key, "an object", *v);
    if (Error e = check_finite(*v, key)) return e;
    // Move-assigning between storages would copy: out is made anew from the member instead and
    // shares the document's storage (parse's arena, which lives as long as anything uses it).
    std::destroy_at(&out);
    std::construct_at(&out, std::move(v->get_object()));
    return {};
}

Error get(const object& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
    const value* v = find(obj, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return wrong_kind(key, "an array of strings", *v);
    const array& a = v->get_array();
    std::vector<std::string> list;
    list.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_string() || is_big_integer(a[i])) {
            return key_error(key, "element " + std::to_string(i) + ": expected a string, found " +
                                      kind_name(a[i]));
        }
        list.emplace_back(a[i].get_string().data(), a[i].get_string().size());
    }
    out = std::move(list);
    return {};
}

Error get(const object& obj, std::string_view key, std::vector<std::string>& out) {
    std::optional<std::vector<std::string>> list;
    if (Error e = get(obj, key, list)) return e;
    if (list) out = std::move(*list);
    return {};
}

namespace detail {

void write(std::string& out, std::int64_t n) {
    write_int(out, n);
}

void write(std::string& out, const std::vector<std::string>& l) {
    out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ',';
        write_string(out, l[i]);
    }
    out += ']';
}

} // namespace detail

bool is_big_integer(const value& v) {
    return v.is_string() && !v.get_string().empty() && v.get_string().front() == '\xFF';
}

value string_value(std::string_view s) {
    if (s.empty() || s.front() != '\xFF') return value(s);
    std::string text = "\xEF\xBF\xBD";
    text.append(s.substr(1));
    return value(text);
}

Error check_finite(const value& root, std::string_view key) {
    // Iterative, as the writers are: a document may nest deeply.
    std::vector<const value*> todo{&root};
    while (!todo.empty()) {
        const value* v = todo.back();
        todo.pop_back();
        if (v->is_double() && !std::isfinite(v->get_double())) return key_error(key, "number out of range");
        if (v->is_object())
            for (const auto& m : v->get_object())
                todo.push_back(&m.value());
        else if (v->is_array())
            for (const auto& e : v->get_array())
                todo.push_back(&e);
    }
    return {};
}

} // namespace qv::json

namespace qv::json::detail {

boost::json::parse_options parse_options() {
    return options();
}

Error parse_error(std::string_view text, std::size_t offset, const boost::system::error_code& ec) {
    return json::parse_error(text, offset, ec);
}

bool replace_lone_surrogates(char* text, std::size_t size) {
    std::string copy(text, size);
    if (!json::replace_lone_surrogates(copy)) return false;
    copy.copy(text, size); // the same length: each escape is replaced by one as long
    return true;
}

int utf8_sequence(std::string_view s, std::size_t i) {
    return json::utf8_sequence(s, i);
}

Error key_error(std::string_view key, std::string_view what) {
    return json::key_error(key, what);
}

} // namespace qv::json::detail
