// What the service modules see of a request and what they answer, free of any socket or HTTP library.
#pragma once

#include <boost/json.hpp>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::devserver {

namespace json = boost::json;

// One request as the router hands it over. The views stay valid while the request is handled.
struct Call {
    std::string_view method;                  // "GET", "POST", ...
    std::string_view path;                    // the path as sent (percent-encoded), without the query
    std::map<std::string, std::string> query; // decoded query parameters (first value of each)
    std::string_view authorization;           // the raw token or key, as sent
    std::string_view content_type;
    std::string_view body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 200;
    std::string body; // JSON text, or empty
    Headers headers;
};

// A module's refusal travels as the reply to send.
template <class T> using OrRefusal = std::expected<T, Reply>;

inline Reply json_reply(int status, const json::value& v, Headers headers = {}) {
    return Reply{status, json::serialize(v), std::move(headers)};
}
inline Reply empty_reply(int status, Headers headers = {}) {
    return Reply{status, {}, std::move(headers)};
}
inline Reply error_reply(int status, std::string_view msg) {
    return json_reply(status, json::object{{"error", msg}});
}
inline std::unexpected<Reply> refuse(int status, std::string_view msg) {
    return std::unexpected<Reply>(error_reply(status, msg));
}

} // namespace qv::devserver
