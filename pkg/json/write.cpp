// Writing: the compact encoding, strings escaped so that no byte acts on a terminal, numbers in
// ECMAScript's shortest round-trip form.
#include "pkg/json/detail.h"
#include "pkg/json/json.h"

#include <charconv>
#include <cmath>

namespace qv::json {

namespace {

constexpr const char kHex[] = "0123456789abcdef";

// Bytes that go out as they are: printable ASCII except the quote and the backslash.
constexpr bool plain_byte(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

constexpr bool cont(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

} // namespace

namespace detail {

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
        write_string(out, v.get_string());
        break;
    case kind::object:
    case kind::array:
        break;
    }
}

} // namespace detail

using detail::utf8_sequence;
using detail::write_int;
using detail::write_scalar;

namespace {

// write_string, or with `Held` the held form of free-form text (raw.h): bytes from 0x80 on as they
// are. True when there was such a byte.
template <bool Held>
[[gnu::always_inline]] inline bool write_string_as(std::string& out, std::string_view s) {
    bool high = false;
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
        high = true;
        if constexpr (Held) {
            out += s[i++];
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
    return high;
}

} // namespace

void write_string(std::string& out, std::string_view s) {
    write_string_as<false>(out, s);
}

bool write_held_string(std::string& out, std::string_view s) {
    return write_string_as<true>(out, s);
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

namespace {

// A string as it goes into the printer's text: the quote, the backslash and control bytes escaped,
// every other byte as it is.
void write_raw_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, sizeof esc);
        } else {
            out += ch;
        }
    }
    out += '"';
}

// The compact encoding, strings written by `put`.
void serialize_with(std::string& out, const value& root, void (*put)(std::string&, std::string_view)) {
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
        } else if (v->is_string()) {
            put(out, v->get_string());
        } else if (put == write_raw_string && v->is_double() && !std::isfinite(v->get_double())) {
            // A literal too large for a double, as the printer reads one from a body.
            out += v->get_double() < 0 ? "-1e999" : "1e999";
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
                    put(out, member.key());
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

} // namespace

void serialize_to(std::string& out, const value& root) {
    serialize_with(out, root, write_string);
}

void detail::serialize_raw(std::string& out, const value& v) {
    serialize_with(out, v, write_raw_string);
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
void detail::write_key(std::string& out, std::string_view key, bool colour, bool compact) {
    if (colour) out += detail::kKey;
    write_string(out, key);
    out += compact ? detail::kCompactKeyEnd[colour] : detail::kKeyEnd[colour];
}

std::string_view detail::shown_key(std::string_view key, std::string& buf) {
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

} // namespace qv::json
