// Helpers that the service modules share: body parsing, field checks, authentication, paging and the
// JSON forms of things and channels.
#pragma once

#include "pkg/devserver/reply.h"
#include "pkg/devserver/store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::devserver {

// The body as one JSON value; 400 when it is not JSON.
Outcome<json::value> parse_body(std::string_view body);
// The body as one JSON object; 400 otherwise.
Outcome<json::object> parse_object(std::string_view body);
// Member `key` as text: missing or null gives the empty text, another kind is 400.
Outcome<std::string> text_field(const json::object& o, std::string_view key);
// Member `key` as an object: missing or null gives an empty object, another kind is 400.
Outcome<json::object> object_field(const json::object& o, std::string_view key);

// The user whose token is in Authorization; 401 without one or for an unknown token.
Outcome<const UserRec*> authenticate(const State& s, std::string_view token);
// The thing whose key is given; nullptr when there is none.
const ThingRec* thing_by_key(const State& s, std::string_view key);

struct Page {
    std::uint64_t offset = 0, limit = 0;
};
// offset and limit from the query, with the default limit; 400 for values that are not numbers or a
// limit outside 1..kMaxLimit.
inline constexpr std::uint64_t kMaxLimit = 1000;
Outcome<Page> page_of(const Call& c, std::uint64_t default_limit);

std::string lower(std::string_view s);
// Case-insensitive substring test; an empty needle matches everything.
bool contains_ci(std::string_view hay, std::string_view needle);

json::object thing_json(const ThingRec& t);
json::object channel_json(const ChannelRec& c);

// The reply for a state file that could not be written after a change.
Reply save_failed(const Error& e);

} // namespace qv::devserver
