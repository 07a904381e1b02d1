// The one implementation of SDK, shared by the family source files (users.cpp, things.cpp, ...).
#pragma once

#include "pkg/http/client.h"
#include "pkg/sdk/sdk.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::sdk {

// When an operation reads the response body.
enum class ReadBody {
    Never,     // only the status counts; the body is never looked at
    First,     // before the status: a failure to read the body wins over a wrong status
    OnSuccess, // the status is checked first; the body is read only on success
};

// What distinguishes one standard exchange from another.
struct Op {
    std::string_view method;
    long success;        // the one status that counts as success
    const Error& family; // wrapped around the status line on any other status
    ReadBody body = ReadBody::Never;
    long also_success = 0; // a second accepted status, where the operation has one
};

inline constexpr std::string_view kJSON = "application/json";

// The standard operations that most families share.
inline constexpr Op kCreate{.method = "POST", .success = 201, .family = ErrFailedCreation};
inline constexpr Op kCreateBulk{
    .method = "POST", .success = 201, .family = ErrFailedCreation, .body = ReadBody::OnSuccess};
inline constexpr Op kFetch{
    .method = "GET", .success = 200, .family = ErrFailedFetch, .body = ReadBody::First};
inline constexpr Op kUpdate{.method = "PUT", .success = 200, .family = ErrFailedUpdate};
inline constexpr Op kRemove{.method = "DELETE", .success = 204, .family = ErrFailedRemoval};

class qvSDK final : public SDK {
  public:
    explicit qvSDK(Config conf);

    Result<std::string> AddBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) override;
    Result<sdk::BootstrapConfig> Bootstrap(const std::string& externalKey,
                                           const std::string& externalID) override;
    Result<sdk::Cert> Cert(const std::string& thingID, const std::string& thingKey,
                           const std::string& token) override;
    Result<sdk::Channel> Channel(const std::string& id, const std::string& token) override;
    Result<sdk::ChannelsPage> Channels(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                       const std::string& name) override;
    Result<sdk::ChannelsPage> ChannelsByThing(const std::string& token, const std::string& thingID,
                                              std::uint64_t offset, std::uint64_t limit) override;
    Error Connect(const sdk::ConnectionIDs& connIDs, const std::string& token) override;
    Result<std::string> CreateChannel(const sdk::Channel& c, const std::string& token) override;
    Result<std::vector<sdk::Channel>> CreateChannels(const std::vector<sdk::Channel>& chs,
                                                     const std::string& token) override;
    Result<std::string> CreateThing(const sdk::Thing& t, const std::string& token) override;
    Result<std::vector<sdk::Thing>> CreateThings(const std::vector<sdk::Thing>& things,
                                                 const std::string& token) override;
    Result<std::string> CreateToken(const sdk::User& user) override;
    Error CreateUser(const sdk::User& u) override;
    Error DeleteChannel(const std::string& id, const std::string& token) override;
    Error DeleteThing(const std::string& id, const std::string& token) override;
    Error DisconnectThing(const std::string& thingID, const std::string& chanID,
                          const std::string& token) override;
    Result<sdk::MessagesPage> ReadMessages(const std::string& chanName, const std::string& token) override;
    Result<sdk::MessagesPage> ReadMessagesPage(const std::string& chanName, const std::string& token,
                                               std::uint64_t offset, std::uint64_t limit) override;
    Error RemoveBootstrap(const std::string& token, const std::string& id) override;
    Error RemoveCert(const std::string& id, const std::string& token) override;
    Error SendMessage(const std::string& chanName, const std::string& msg, const std::string& token) override;
    Error SetContentType(const ContentType& ct) override;
    Result<sdk::Thing> Thing(const std::string& id, const std::string& token) override;
    Result<sdk::ThingsPage> Things(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                   const std::string& name) override;
    Result<sdk::ThingsPage> ThingsByChannel(const std::string& token, const std::string& chanID,
                                            std::uint64_t offset, std::uint64_t limit) override;
    Error UpdateBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) override;
    Error UpdateChannel(const sdk::Channel& c, const std::string& token) override;
    Error UpdatePassword(const std::string& oldPass, const std::string& newPass,
                         const std::string& token) override;
    Error UpdateThing(const sdk::Thing& t, const std::string& token) override;
    Error UpdateUser(const sdk::User& u, const std::string& token) override;
    Result<sdk::User> User(const std::string& token) override;
    Result<std::string> Version() override;
    Result<sdk::BootstrapConfig> ViewBootstrap(const std::string& token, const std::string& id) override;
    Error Whitelist(const std::string& token, const sdk::BootstrapConfig& cfg) override;

    Result<json::Printable> ShowThings(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                       const std::string& name) override;
    Result<json::Printable> ShowThingsByChannel(const std::string& token, const std::string& chanID,
                                                std::uint64_t offset, std::uint64_t limit) override;
    Result<json::Printable> ShowThing(const std::string& id, const std::string& token) override;
    Result<json::Printable> ShowChannels(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                         const std::string& name) override;
    Result<json::Printable> ShowChannelsByThing(const std::string& token, const std::string& thingID,
                                                std::uint64_t offset, std::uint64_t limit) override;
    Result<json::Printable> ShowChannel(const std::string& id, const std::string& token) override;
    Result<json::Printable> ShowMessages(const std::string& chanName, const std::string& token) override;
    Result<json::Printable> ShowMessagesPage(const std::string& chanName, const std::string& token,
                                             std::uint64_t offset, std::uint64_t limit) override;
    void SetLimits(const http::Limits& limits) override;
    std::unique_ptr<Publisher> NewPublisher(const std::string& chanName, std::size_t connections) override;
    Result<json::Printable> CreateThingsFrom(std::string_view body, const std::string& token) override;
    Result<json::Printable> CreateChannelsFrom(std::string_view body, const std::string& token) override;

  private:
    // The standard exchange with the response body checked while it arrives and kept as it came:
    // the result to print, or the exchange's failure, or the decoding error of the body.
    Result<json::Printable> shown(const Op& op, std::string url, std::string_view token,
                                  std::optional<std::string_view> body, const json::BodyView& view,
                                  std::string_view contentType = kJSON);

    // Adds Authorization (when token is not empty) and Content-Type (when contentType is not
    // empty) and sends the request with the client's HTTP client.
    Result<http::Response> sendRequest(http::Request req, std::string_view token,
                                       std::string_view contentType);

    // The standard exchange: send, then apply the operation's body order and success status.
    // `body` is the request body (nullopt: none). On a wrong status the family error is wrapped
    // around the status line.
    // `sink`, when given, takes the response body as it arrives.
    Result<http::Response> exchange(const Op& op, std::string url, std::string_view token,
                                    std::optional<std::string_view> body,
                                    std::string_view contentType = kJSON, http::BodySink* sink = nullptr);

    std::string baseURL;
    std::string readerURL;
    std::string bootstrapURL;
    std::string certsURL;
    std::string usersPrefix;
    std::string thingsPrefix;
    std::string httpAdapterPrefix;
    std::string bootstrapPrefix;
    ContentType msgContentType;
    http::Options httpOptions; // what the client was made with, for the publishers' pools
    http::Client client;
};

// ---- Values in URLs ----
// A value as one path segment: every byte outside RFC 3986's pchar (unreserved, sub-delims, ":" and
// "@") as %XX with upper-case hex, so "/", "?", "#", "%", blanks, controls and non-ASCII bytes; a
// whole "." or ".." as %2E or %2E%2E, so that no value names another resource. Empty stays empty
// on purpose: an empty identifier is sent, not refused, and gives the URL the platform's clients
// have always sent for it ("things/", "channels//things"); the services answer that URL themselves.
std::string pathSegment(std::string_view v);
// A subtopic "a/b/c": each level between slashes as one segment, the slashes kept. For a query
// (`query` true) each level is encoded as a query value, "." and ".." as in a path.
std::string pathLevels(std::string_view v, bool query = false);
// A query value: blanks as %20, and "#", "%", "+", the characters "<>\^`{|}, controls and non-ASCII
// bytes as %XX; "&" and "=" stay as they are. That is deliberate: a name filter of "a&b" goes into the
// query as name=a&b, as the platform's clients have always sent it.
std::string queryValue(std::string_view v);

// A record's compact encoding, for a request body.
template <class T> std::string encode(const T& r) {
    std::string out;
    write_json(out, r);
    return out;
}

// Decodes a response body into a record with its from_json. The body (moved in by the exchanges)
// is checked as a whole, then read by the record's table; it is released with the result's return.
template <class T> Result<T> decode(std::string body) {
    T out{};
    if (Error e = json::decode(body, out)) return fail(e);
    return out;
}

// The record decoded from the body of a successful exchange, or the exchange's failure.
template <class T> Result<T> decoded(Result<http::Response>&& r) {
    if (!r) return fail(r.error());
    return decode<T>(std::move(r->body));
}

// The outcome of an exchange that has no result.
inline Error outcome(const Result<http::Response>& r) {
    return r ? Error{} : r.error();
}

// ---- Pages: a list of records under a key and the counters ----
struct PageCounter {
    std::string_view key;
    std::uint64_t pageRes::*member;
};
// The counters in the order of the encoding.
std::span<const PageCounter, 3> pageCounters();

// One element of a list of records.
template <class T> Error decodeElement(json::Decoder& d, const json::BodyValue& v, T& out) {
    return from_json(d, v, out);
}

// A page by its shape (the list is the shape's first field, with its key and its rule for an
// absent list): its list and the counters beside it.
template <class P, class T>
Error fromPage(json::Decoder& d, const json::BodyValue& v, P& p, const json::Shape& page,
               std::optional<std::vector<T>>& list) {
    bool found = false;
    if (Error e = d.record(v, page.what, found); e || !found) return e;
    const auto counters = pageCounters();
    const std::array<std::string_view, 4> keys{page.fields.front().key, counters[0].key, counters[1].key,
                                               counters[2].key};
    std::array<std::optional<json::BodyValue>, 4> values;
    d.find(v, keys, values);
    if (Error e = d.list(values[0], keys[0], list, decodeElement<T>)) return e;
    for (std::size_t i = 0; i < counters.size(); ++i)
        if (Error e = d.get(values[i + 1], counters[i].key, p.*counters[i].member)) return e;
    return {};
}

// A page's printed form, as its to_json gives it: its encoding for printing, held as text.
template <class Page> json::RawJson pageText(const Page& p) {
    std::string out;
    write_json(out, p, json::Form::Print);
    return json::held_text(std::move(out));
}

// The page's compact encoding: the list first (unless the shape's rule leaves it out), then the
// counters.
template <class T>
void writePage(std::string& out, const pageRes& p, const json::Shape& page,
               const std::optional<std::vector<T>>& list, json::Form form) {
    const json::ShapeField& f = page.fields.front();
    const std::size_t start = out.size();
    out += '{';
    if (f.rule == json::ListRule::Null || (list && !list->empty())) {
        json::write_string(out, f.key);
        out += ':';
        if (list) {
            out += '[';
            for (std::size_t i = 0; i < list->size(); ++i) {
                if (i > 0) out += ',';
                write_json(out, (*list)[i], form);
            }
            out += ']';
        } else {
            out += "null";
        }
    }
    for (const PageCounter& c : pageCounters()) {
        if (out.size() > start + 1) out += ',';
        json::write_string(out, c.key);
        out += ':';
        out += std::to_string(p.*c.member);
    }
    out += '}';
}

// The service's explanation of a refusal, from the body of the response: the string member "error"
// of a JSON object, else its string member "message", else a text/plain body of at most kReasonMax
// bytes (trimmed); empty for HTML, any other body, or none. The credential of the request (`secret`)
// shows as "[redacted]"; a text longer than kReasonMax bytes is cut there on a UTF-8 boundary and
// ends in "…".
inline constexpr std::size_t kReasonMax = 512;
// The most of a refused response's body that is read for its explanation.
inline constexpr std::size_t kReasonBodyMax = 64 * 1024;
std::string serviceReason(const http::Response& r, std::string_view secret = {});
// The text cut as serviceReason cuts it.
std::string cutReason(std::string_view text);

// The family error wrapped around the response's status line, with the service's explanation; a 401
// is known as a credential the service did not accept.
Error statusError(const Error& family, const http::Response& r, std::string_view secret = {});

// The fields of a page read from a body: the list under `key`, then the counters (decoding order).
std::vector<json::ShapeField> pageFields(std::string_view key, const json::Shape& element,
                                         json::ListRule rule);

// The identifier from a Location header: the value with the fixed leading text removed, the
// whole value when it does not begin with it, empty when there is no header. The leading text is
// fixed on purpose, whatever prefix is configured: it is the location the services answer with. A
// missing header is a success with the empty identifier, as the platform's clients have always had it.
std::string location_id(const http::Response& r, std::string_view leading);

} // namespace qv::sdk
