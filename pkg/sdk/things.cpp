// The things operations and the connection operations that start from a thing's side or from the
// connect endpoint. Every URL is the base URL, the things prefix and the endpoint.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <optional>
#include <string>

namespace qv::sdk {

namespace {
// The endpoints that the typed and the printable forms of an operation share.
std::string thingsEndpoint(std::uint64_t offset, std::uint64_t limit, const std::string& name) {
    // The name parameter is present even when the name is empty. Offset 0, limit 10 and name "a b"
    // give "things?offset=0&limit=10&name=a%20b".
    return "things?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit) +
           "&name=" + queryValue(name);
}
std::string thingEndpoint(const std::string& id) {
    // The id is escaped as one segment, so "a/b" becomes "things/a%2Fb" and does not add a path
    // level.
    return "things/" + pathSegment(id);
}
std::string byChannelEndpoint(const std::string& chanID, std::uint64_t offset, std::uint64_t limit) {
    // Channel "7" with offset 0 and limit 5 gives "channels/7/things?offset=0&limit=5". This
    // listing has no name filter.
    return "channels/" + pathSegment(chanID) + "/things?offset=" + std::to_string(offset) +
           "&limit=" + std::to_string(limit);
}

const Op kConnect{.method = "POST", .success = 200, .family = ErrFailedConnect};
const Op kDisconnect{.method = "DELETE", .success = 204, .family = ErrFailedDisconnect};
} // namespace

Result<std::string> qvSDK::CreateThing(const sdk::Thing& t, const std::string& token) {
    auto r = exchange(kCreate, createURL(baseURL, thingsPrefix, "things"), token, encode(t));
    if (!r) return fail(r.error());
    // The leading text is fixed: it does not follow the configured prefix.
    return location_id(*r, "/things/");
}

Result<std::vector<sdk::Thing>> qvSDK::CreateThings(const std::vector<sdk::Thing>& things,
                                                    const std::string& token) {
    // The request body lives for the exchange only: it is gone before the response is decoded.
    auto resp =
        exchange(kCreateBulk, createURL(baseURL, thingsPrefix, "things/bulk"), token, encodeList(things));
    // A failed exchange needs no check of its own: decoded takes the whole result, and its error
    // is handled with the decoding errors below.
    auto res = decoded<createThingsRes>(std::move(resp));
    if (!res) return fail(res.error());
    // Moves the list out of the local result; returning the member without the move would copy
    // every record.
    return std::move(res->Things);
}

Result<sdk::ThingsPage> qvSDK::Things(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                      const std::string& name) {
    // Uses the same operation and endpoint as ShowThings, so both send the same request and differ
    // only in what they do with the answer. Keep the two in step when either changes.
    return decoded<sdk::ThingsPage>(exchange(
        kFetch, createURL(baseURL, thingsPrefix, thingsEndpoint(offset, limit, name)), token, std::nullopt));
}

Result<json::Printable> qvSDK::ShowThings(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                          const std::string& name) {
    return shown(kFetch, createURL(baseURL, thingsPrefix, thingsEndpoint(offset, limit, name)), token,
                 std::nullopt, {&thingsPageShape()});
}

Result<sdk::Thing> qvSDK::Thing(const std::string& id, const std::string& token) {
    return decoded<sdk::Thing>(
        exchange(kFetch, createURL(baseURL, thingsPrefix, thingEndpoint(id)), token, std::nullopt));
}

Result<json::Printable> qvSDK::ShowThing(const std::string& id, const std::string& token) {
    // A single thing is the top-level value here, so the view takes the element's shape directly
    // and not the page's.
    return shown(kFetch, createURL(baseURL, thingsPrefix, thingEndpoint(id)), token, std::nullopt,
                 {&thingShape()});
}

Result<json::Printable> qvSDK::CreateThingsFrom(std::string_view body, const std::string& token) {
    return shown(kCreateBulk, createURL(baseURL, thingsPrefix, "things/bulk"), token, body,
                 {&createdThingsShape(), true});
}

Error qvSDK::UpdateThing(const sdk::Thing& t, const std::string& token) {
    return outcome(
        exchange(kUpdate, createURL(baseURL, thingsPrefix, "things/" + pathSegment(t.ID)), token, encode(t)));
}

Error qvSDK::DeleteThing(const std::string& id, const std::string& token) {
    // The request has no body, and the caller gets only an error or the empty error.
    return outcome(exchange(kRemove, createURL(baseURL, thingsPrefix, "things/" + pathSegment(id)), token,
                            std::nullopt));
}

Error qvSDK::Connect(const sdk::ConnectionIDs& connIDs, const std::string& token) {
    return outcome(exchange(kConnect, createURL(baseURL, thingsPrefix, "connect"), token, encode(connIDs)));
}

Error qvSDK::DisconnectThing(const std::string& thingID, const std::string& chanID,
                             const std::string& token) {
    // The channel comes first in the path, the reverse of the argument order.
    const std::string endpoint = "channels/" + pathSegment(chanID) + "/things/" + pathSegment(thingID);
    // For thing "5" and channel "9" the endpoint is "channels/9/things/5". Both ids are in the
    // path, so no body is needed; kDisconnect expects 204 where kConnect expects 200.
    return outcome(exchange(kDisconnect, createURL(baseURL, thingsPrefix, endpoint), token, std::nullopt));
}

Result<sdk::ThingsPage> qvSDK::ThingsByChannel(const std::string& token, const std::string& chanID,
                                               std::uint64_t offset, std::uint64_t limit) {
    // The answer has the same page form as Things, so it decodes into the same record; only the
    // endpoint differs.
    return decoded<sdk::ThingsPage>(
        exchange(kFetch, createURL(baseURL, thingsPrefix, byChannelEndpoint(chanID, offset, limit)), token,
                 std::nullopt));
}

Result<json::Printable> qvSDK::ShowThingsByChannel(const std::string& token, const std::string& chanID,
                                                   std::uint64_t offset, std::uint64_t limit) {
    return shown(kFetch, createURL(baseURL, thingsPrefix, byChannelEndpoint(chanID, offset, limit)), token,
                 std::nullopt, {&thingsPageShape()});
}

} // namespace qv::sdk
