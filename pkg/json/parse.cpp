// Parsing: Boost.JSON's parser with correctly rounded numbers, lone surrogates read as U+FFFD, and
// errors that give the line and the column.
#include "pkg/json/body.h"
#include "pkg/json/detail.h"
#include "pkg/json/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qv::json {

using errors::New;

namespace {

// The code unit of a "\uXXXX" escape starting at i, or -1.
int escape_unit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    return detail::hex4(s.data() + i + 2);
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

} // namespace

namespace detail {

// The same length, so error offsets stay true. Escapes only occur inside strings, so a plain scan
// of backslashes suffices.
bool replace_lone_surrogates(char* text, std::size_t size) {
    const std::string_view s(text, size);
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
        std::memcpy(text + i, "\\ufffd", 6);
        changed = true;
        i += 5;
    }
    return changed;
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

boost::json::parse_options parse_options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;
    return opt;
}

} // namespace detail

namespace {

// Builds values as Boost.JSON's own parser does, except for numbers that are no 64-bit integer: the
// library's fast conversion is off by one unit in the last place for many decimal literals
// (7.57801369182106e-11), so the literal is converted again, correctly rounded.
// With `build` off it builds nothing: the grammar alone, for a text kept as it is (a body). It then
// counts the containers (the size of the body's index) and notes a number that may lie beyond a
// double's range (the parser's estimate of every other number is far inside it): only then do the
// decoding rules need to look at number texts again. One parser for both jobs keeps one copy of
// its code in the program.
struct ExactHandler {
    static constexpr std::size_t max_object_size = object::max_size();
    static constexpr std::size_t max_array_size = array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    explicit ExactHandler(bool build_it) : build(build_it) {}

    const bool build;
    boost::json::value_stack st;
    std::string number; // the parts of a number literal that spans pieces of input
    std::size_t containers = 0;
    bool wide_numbers = false;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        ++containers;
        return true;
    }
    bool on_object_end(std::size_t n, ec_t&) {
        if (build) st.push_object(n);
        return true;
    }
    bool on_array_begin(ec_t&) {
        ++containers;
        return true;
    }
    bool on_array_end(std::size_t n, ec_t&) {
        if (build) st.push_array(n);
        return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        if (build) st.push_chars(s);
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        if (build) st.push_key(s);
        return true;
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        if (build) st.push_chars(s);
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        if (build) st.push_string(s);
        return true;
    }
    bool on_number_part(sv s, ec_t&) {
        if (build) number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, sv, ec_t&) {
        if (!build) return true;
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, sv, ec_t&) {
        if (!build) return true;
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, sv s, ec_t&) {
        if (!build) {
            wide_numbers = wide_numbers || !(std::fabs(d) < 1e300);
            return true;
        }
        number.append(s.data(), s.size());
        // An integer literal too long for 64 bits reads as its double, rounded as any other number.
        double exact = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range: keep the library's value (infinity, refused when decoded, or zero).
        if (r.ec == std::errc{} && r.ptr == number.data() + number.size()) d = exact;
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, ec_t&) {
        if (build) st.push_bool(b);
        return true;
    }
    bool on_null(ec_t&) {
        if (build) st.push_null();
        return true;
    }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

using ExactParser = boost::json::basic_parser<ExactHandler>;

struct Attempt {
    value v;
    boost::system::error_code ec;
    std::size_t offset = 0;
};

Attempt parse_once(std::string_view text) {
    ExactParser p(detail::parse_options(), true);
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

detail::TextCheck detail::check_text(std::string_view text) {
    ExactParser p(detail::parse_options(), false);
    TextCheck out;
    out.used = p.write_some(false, text.data(), text.size(), out.ec);
    if (!out.ec && out.used < text.size()) out.ec = boost::json::error::extra_data;
    out.containers = p.handler().containers;
    out.wide_numbers = p.handler().wide_numbers;
    return out;
}

struct StreamReader::Impl {
    ExactParser p{detail::parse_options(), false};
    std::string text;
};

StreamReader::StreamReader() : impl_(std::make_unique<Impl>()) {}
StreamReader::~StreamReader() = default;

std::size_t StreamReader::write_some(const char* data, std::size_t size, boost::system::error_code& ec) {
    const std::size_t used = impl_->p.write_some(true, data, size, ec);
    if (!ec) impl_->text.append(data, used);
    return used;
}

void StreamReader::finish(boost::system::error_code& ec) {
    impl_->p.write_some(false, nullptr, 0, ec);
}

bool StreamReader::done() const {
    return impl_->p.done();
}

Result<Body> StreamReader::body() {
    std::string text = std::move(impl_->text);
    return body_of(text);
}

Result<value> parse(std::string_view text) {
    Attempt a = parse_once(text);
    if (!a.ec) return std::move(a.v);
    // Lone surrogates in \u escapes are what some writers emit for broken text; read them as U+FFFD,
    // as invalid UTF-8 bytes are.
    std::string copy(text);
    if (detail::replace_lone_surrogates(copy.data(), copy.size())) {
        a = parse_once(copy);
        if (!a.ec) return std::move(a.v);
        return fail(detail::parse_error(copy, a.offset, a.ec));
    }
    return fail(detail::parse_error(text, a.offset, a.ec));
}

} // namespace qv::json
