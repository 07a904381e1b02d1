// Helpers that the service modules share: body parsing and number checks, the raw text of free-form
// members, authentication and paging (the records' JSON forms come from devserver/records.h).
#pragma once

#include "devserver/db.h"
#include "devserver/reply.h"
#include "pkg/text/text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::devserver {

// The body as one JSON value; 400 when it is not JSON or holds a number beyond a double's range
// (1e400): such a number could be neither kept nor answered as JSON. Integers of any length pass.
OrRefusal<json::value> parse_body(std::string_view body);
// The body as one JSON object; 400 otherwise.
OrRefusal<json::object> parse_object(std::string_view body);
// Member `key` as text: missing or null gives the empty text, another kind is 400.
OrRefusal<std::string> text_field(const json::object& o, std::string_view key);

// The exact text of member `key` of a JSON object's text (valid JSON, as parse_body accepted it);
// empty when there is none. Of repeated keys the last counts, as in the parsed value.
std::string_view raw_member(std::string_view object_text, std::string_view key);
// The exact texts of the elements of a JSON array's text.
std::vector<std::string_view> raw_elements(std::string_view array_text);
// Member `key` as free-form metadata, kept as the text that was sent so that every digit of every
// number stays: missing, null or {} give the empty text, another kind than an object is 400.
OrRefusal<std::string> metadata_field(const json::object& o, std::string_view object_text,
                                      std::string_view key);

// A JSON string literal of the text.
std::string quote(std::string_view s);

// The id of the user whose token is in Authorization; 401 without one, for an unknown token and for
// one past its lifetime.
OrRefusal<std::string> authenticate(Db& db, std::string_view token);
// The time in milliseconds since the epoch (token expiry is kept in it).
std::int64_t now_ms();
// The id of the thing whose key is given; empty when there is none.
std::string thing_by_key(Db& db, std::string_view key);
// Whether the thing is connected to the channel.
bool connected(Db& db, std::string_view channel, std::string_view thing);

struct Page {
    std::uint64_t offset = 0, limit = 0;
};
// offset and limit from the query, with the default limit; 400 for values that are not numbers or a
// limit outside 1..kMaxLimit.
inline constexpr std::uint64_t kMaxLimit = 1000;
OrRefusal<Page> page_of(const Call& c, std::uint64_t default_limit);
// A JSON array of the items' JSON texts.
std::string json_array(const std::vector<std::string>& items);
// The page envelope around the items' JSON texts: {"<key>":[...],"total":..,"offset":..,"limit":..}.
Reply page_reply(std::string_view key, const std::vector<std::string>& items, std::uint64_t total,
                 const Page& p);

// The ASCII lower-casing every layer uses (e-mail addresses and name filters compare without case).
using text::lower;

} // namespace qv::devserver
