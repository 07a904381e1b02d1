/*
 * Turns raw request input into checked values and stored records into reply JSON. The parsers and
 * field readers give either a value or a refusal that already holds its HTTP status, so callers
 * can pass the error straight on. Both credential lookups go from a SHA-256 digest to an id and
 * from there to the record. The pointers they return lead into the State passed in, so use them
 * only while its lock is held.
 */
#include "pkg/devserver/common.h"

#include "pkg/devserver/crypto.h"

#include <charconv>
#include <cstdio>

namespace qv::devserver {

Outcome<json::value> parse_body(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return refuse(400, "malformed JSON: " + ec.message());
    return v;
}

Outcome<json::object> parse_object(std::string_view body) {
    auto v = parse_body(body);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return refuse(400, "the body must be a JSON object");
    return std::move(v->get_object());
}

Outcome<std::string> text_field(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return refuse(400, std::string(key) + " must be a string");
    return std::string(v->get_string());
}

Outcome<json::object> object_field(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return json::object();
    if (!v->is_object()) return refuse(400, std::string(key) + " must be an object");
    return v->get_object();
}

Outcome<const UserRec*> authenticate(const State& s, std::string_view token) {
    if (token.empty()) return refuse(401, "missing token");
    // Tokens are indexed by their digest, so the lookup compares digests, never the secret itself.
    const std::string digest = sha256_hex(token);
    auto it = s.tokens.find(digest);
    if (it == s.tokens.end() || !equal_ct(it->first, digest)) return refuse(401, "invalid token");
    auto u = s.users.find(it->second);
    // A token whose user record is gone gets the same answer as an unknown one.
    if (u == s.users.end()) return refuse(401, "invalid token");
    return &u->second;
}

const ThingRec* thing_by_key(const State& s, std::string_view key) {
    if (key.empty()) return nullptr;
    auto it = s.thing_key.find(sha256_hex(key));
    if (it == s.thing_key.end()) return nullptr;
    auto t = s.things.find(it->second);
    // The index yields only an id, so the record's present key is compared as well; an index entry
    // that no longer matches its record finds nothing.
    if (t == s.things.end() || !equal_ct(t->second.key, key)) return nullptr;
    return &t->second;
}

Outcome<Page> page_of(const Call& c, std::uint64_t default_limit) {
    Page p{0, default_limit};
    // A missing or empty parameter leaves the default in place. The whole text has to be digits
    // that fit 64 bits: "12x" stops at the x, "-1" fails because the target is unsigned, and an
    // overflowing number sets ec.
    auto number = [&c](const char* name, std::uint64_t& out) -> bool {
        auto it = c.query.find(name);
        if (it == c.query.end() || it->second.empty()) return true;
        const std::string& t = it->second;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return ec == std::errc{} && end == t.data() + t.size();
    };
    if (!number("offset", p.offset)) return refuse(400, "offset must be a non-negative integer");
    if (!number("limit", p.limit)) return refuse(400, "limit must be a non-negative integer");
    if (p.limit == 0 || p.limit > kMaxLimit) return refuse(400, "limit must be between 1 and 1000");
    return p;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
    return lower(hay).find(lower(needle)) != std::string::npos;
}

json::object thing_json(const ThingRec& t) {
    json::object o{{"id", t.id}};
    if (!t.name.empty()) o["name"] = t.name;
    o["key"] = t.key;
    if (!t.metadata.empty()) o["metadata"] = t.metadata;
    return o;
}

json::object channel_json(const ChannelRec& c) {
    json::object o{{"id", c.id}};
    if (!c.name.empty()) o["name"] = c.name;
    if (!c.metadata.empty()) o["metadata"] = c.metadata;
    return o;
}

Reply save_failed(const Error& e) {
    // The error detail goes to stderr only; the client gets a general text.
    std::string line = "devserver: " + e.text() + "\n";
    std::fputs(line.c_str(), stderr);
    return error_reply(500, "the change was made but could not be saved");
}

} // namespace qv::devserver
