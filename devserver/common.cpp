/*
 * Turns bodies, query parameters and tokens into checked values and assembles JSON answers from
 * ready JSON texts. A body is read in two ways: boost.json parses it into values, while small
 * scanners walk the same text to find where a member or element begins and ends. The scanners do
 * not validate, so parse_body has to accept a text before they see it. Functions that can refuse
 * return the refusal as their error, and handlers pass it on as the reply.
 */
#include "devserver/common.h"

#include "devserver/crypto.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace qv::devserver {
namespace {

// The four characters that JSON allows as whitespace; isspace would accept more and depend on the
// locale.
bool blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

std::size_t skip_blanks(std::string_view t, std::size_t i) {
    while (i < t.size() && blank(t[i]))
        ++i;
    return i;
}

// The end of the string literal that starts at i (on its opening quote).
std::size_t skip_string(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

// The end of the JSON value that starts at i; the text is valid JSON.
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // One counter serves both kinds of bracket, since valid text nests them properly. Strings
        // are jumped over, so brackets inside them do not count: for [1,{"a":"]"}],2 the depth
        // goes 1, 2, 1, 0 and the result is 13, just past the outer bracket.
        int depth = 0;
        while (i < t.size()) {
            char ch = t[i];
            if (ch == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (ch == '{' || ch == '[') ++depth;
            if (ch == '}' || ch == ']') --depth;
            ++i;
            if (depth == 0) break;
        }
        return i;
    }
    // A number, true, false or null ends at the first blank, comma or closing bracket.
    while (i < t.size() && !blank(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}')
        ++i;
    return i;
}

// Every number of a valid JSON text fits a double, except integers, which may have any length.
bool numbers_in_range(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        char ch = t[i];
        if (ch == '"') {
            i = skip_string(t, i);
            continue;
        }
        // Outside strings, a digit or minus sign can only start a number, so punctuation and the
        // letters of true, false and null are passed one at a time.
        if (ch != '-' && (ch < '0' || ch > '9')) {
            ++i;
            continue;
        }
        std::size_t end = skip_value(t, i);
        std::string_view token = t.substr(i, end - i);
        // Only a fraction or an exponent leads to the check. strtod needs a terminated string,
        // hence the copy. It gives infinity on overflow, which is refused; a tiny value such as
        // 1e-400 comes out finite and passes.
        if (token.find_first_of(".eE") != std::string_view::npos) {
            const std::string text(token);
            errno = 0;
            const double d = std::strtod(text.c_str(), nullptr);
            if (!std::isfinite(d)) return false;
        }
        i = end;
    }
    return true;
}

} // namespace

OrRefusal<json::value> parse_body(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return refuse(400, "malformed JSON: " + ec.message());
    // Has to follow the parse, because the scan presumes valid JSON.
    if (!numbers_in_range(body)) return refuse(400, "a number in the body is beyond the range of a double");
    return v;
}

OrRefusal<json::object> parse_object(std::string_view body) {
    auto v = parse_body(body);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return refuse(400, "the body must be a JSON object");
    return std::move(v->get_object());
}

OrRefusal<std::string> text_field(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return refuse(400, std::string(key) + " must be a string");
    return std::string(v->get_string());
}

std::string_view raw_member(std::string_view t, std::string_view key) {
    // A view into t, so the result lives no longer than the caller's text. A later match
    // overwrites it, which is how the last of repeated keys wins.
    std::string_view found;
    std::size_t i = skip_blanks(t, 0);
    if (i >= t.size() || t[i] != '{') return found;
    ++i;
    for (;;) {
        i = skip_blanks(t, i);
        if (i >= t.size() || t[i] != '"') return found;
        const std::size_t key_end = skip_string(t, i);
        std::string_view literal = t.substr(i, key_end - i);
        // Keys with escapes are compared as the parser reads them.
        bool same = literal.size() == key.size() + 2 && literal.substr(1, key.size()) == key;
        if (!same && literal.find('\\') != std::string_view::npos) {
            boost::system::error_code ec;
            json::value k = json::parse(literal, ec);
            same = !ec && k.is_string() && k.get_string() == key;
        }
        i = skip_blanks(t, key_end);
        if (i >= t.size() || t[i] != ':') return found;
        i = skip_blanks(t, i + 1);
        const std::size_t end = skip_value(t, i);
        if (same) found = t.substr(i, end - i);
        i = skip_blanks(t, end);
        if (i >= t.size() || t[i] != ',') return found;
        ++i;
    }
}

std::vector<std::string_view> raw_elements(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t i = skip_blanks(t, 0);
    if (i >= t.size() || t[i] != '[') return out;
    i = skip_blanks(t, i + 1);
    // Without this exit the loop would report one empty element for [].
    if (i < t.size() && t[i] == ']') return out;
    while (i < t.size()) {
        const std::size_t end = skip_value(t, i);
        out.push_back(t.substr(i, end - i));
        i = skip_blanks(t, end);
        if (i >= t.size() || t[i] != ',') break;
        i = skip_blanks(t, i + 1);
    }
    return out;
}

// Both arguments must come from the same object: o decides on kind and emptiness, object_text
// supplies the characters to keep. A value sent as {"a":1.50} therefore comes back with its
// trailing zero.
OrRefusal<std::string> metadata_field(const json::object& o, std::string_view object_text,
                                      std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_object()) return refuse(400, std::string(key) + " must be an object");
    if (v->get_object().empty()) return std::string();
    return std::string(raw_member(object_text, key));
}

std::string quote(std::string_view s) {
    return json::serialize(json::string(s));
}

OrRefusal<std::string> authenticate(Db& db, std::string_view token) {
    if (token.empty()) return refuse(401, "missing token");
    // Tokens are kept as digests: the lookup compares digests, never the secret itself.
    Stmt& q = db.run("SELECT user, expires FROM tokens WHERE digest = ?", sha256_hex(token));
    if (!q.row()) return refuse(401, "invalid token");
    // A token is refused from the very millisecond of its expiry on.
    if (q.integer(1) <= now_ms()) return refuse(401, "token expired");
    return q.str(0);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The digest finds the row, then the full key is compared with equal_ct. An empty key is turned
// away first, before a query is made.
std::string thing_by_key(Db& db, std::string_view key) {
    if (key.empty()) return {};
    Stmt& q = db.run("SELECT id, key FROM things WHERE key_digest = ?", sha256_hex(key));
    if (!q.row() || !equal_ct(q.view(1), key)) return {};
    return q.str(0);
}

bool connected(Db& db, std::string_view channel, std::string_view thing) {
    return db.run("SELECT 1 FROM connections WHERE channel = ? AND thing = ?", channel, thing).row();
}

OrRefusal<Page> page_of(const Call& c, std::uint64_t default_limit) {
    Page p{0, default_limit};
    // Leaves out untouched when the parameter is missing or empty, so the default stands.
    // from_chars takes no sign for an unsigned type, which refuses -1 and +5, and the comparison
    // with the end refuses 10x.
    auto number = [&c](const char* name, std::uint64_t& out) -> bool {
        auto it = c.query.find(name);
        if (it == c.query.end() || it->second.empty()) return true;
        const std::string& t = it->second;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return ec == std::errc{} && end == t.data() + t.size();
    };
    // The upper bound keeps the offset within std::int64_t, the integer type that Db::bind takes.
    if (!number("offset", p.offset) || p.offset > static_cast<std::uint64_t>(INT64_MAX))
        return refuse(400, "offset must be a non-negative integer");
    if (!number("limit", p.limit)) return refuse(400, "limit must be a non-negative integer");
    // The default passes through this check too, so a caller's default_limit must itself lie in
    // the range.
    if (p.limit == 0 || p.limit > kMaxLimit)
        return refuse(400, "limit must be between 1 and " + std::to_string(kMaxLimit));
    return p;
}

std::string json_array(const std::vector<std::string>& items) {
    std::string a = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) a += ',';
        a += items[i];
    }
    return a + "]";
}

Reply page_reply(std::string_view key, const std::vector<std::string>& items, std::uint64_t total,
                 const Page& p) {
    std::string body = "{" + quote(key) + ":" + json_array(items);
    body += ",\"total\":" + std::to_string(total) + ",\"offset\":" + std::to_string(p.offset) +
            ",\"limit\":" + std::to_string(p.limit) + "}";
    return Reply{200, std::move(body), {}};
}

} // namespace qv::devserver
