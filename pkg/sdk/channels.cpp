// The channels operations and the listing of a thing's channels. Every URL is the base URL, the
// things prefix and the endpoint.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <optional>
#include <string>

namespace qv::sdk {

namespace {
// The endpoints that the typed and the printable forms of an operation share.
std::string channelsEndpoint(std::uint64_t offset, std::uint64_t limit, const std::string& name) {
    // The name parameter is written even when name is empty. Offset 20 and limit 10 give
    // "channels?offset=20&limit=10&name=" and then the encoded name. Only the name needs encoding,
    // as the numbers are plain digits.
    return "channels?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit) +
           "&name=" + queryValue(name);
}
std::string channelEndpoint(const std::string& id) {
    // The id passes through pathSegment so that it stays a single segment of the path.
    return "channels/" + pathSegment(id);
}
std::string byThingEndpoint(const std::string& thingID, std::uint64_t offset, std::uint64_t limit) {
    // There is no name filter here, unlike in channelsEndpoint: thing "7" with offset 0 and limit
    // 5 gives "things/7/channels?offset=0&limit=5".
    return "things/" + pathSegment(thingID) + "/channels?offset=" + std::to_string(offset) +
           "&limit=" + std::to_string(limit);
}

} // namespace

// The result is the new channel's id alone, which location_id takes from the response; no channel
// record is decoded.
Result<std::string> qvSDK::CreateChannel(const sdk::Channel& c, const std::string& token) {
    auto r = exchange(kCreate, createURL(baseURL, thingsPrefix, "channels"), token, encode(c));
    if (!r) return fail(r.error());
    // The leading text is fixed: it does not follow the configured prefix.
    return location_id(*r, "/channels/");
}

// The list goes out as one JSON array in a single request, in list order. An empty list is still
// sent, as "[]".
Result<std::vector<sdk::Channel>> qvSDK::CreateChannels(const std::vector<sdk::Channel>& chs,
                                                        const std::string& token) {
    // The request body lives for the exchange only: it is gone before the response is decoded.
    auto resp =
        exchange(kCreateBulk, createURL(baseURL, thingsPrefix, "channels/bulk"), token, encodeList(chs));
    // A failed exchange is passed into decoded as it is, so the one check below covers both
    // request and decoding failures.
    auto res = decoded<createChannelsRes>(std::move(resp));
    if (!res) return fail(res.error());
    // The wrapper record is local, so its list is moved out rather than copied.
    return std::move(res->Channels);
}

Result<sdk::ChannelsPage> qvSDK::Channels(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                          const std::string& name) {
    return decoded<sdk::ChannelsPage>(
        exchange(kFetch, createURL(baseURL, thingsPrefix, channelsEndpoint(offset, limit, name)), token,
                 std::nullopt));
}

// Sends the same request as Channels, but the response is rendered by the page's shape instead of
// being decoded into a ChannelsPage.
Result<json::Printable> qvSDK::ShowChannels(const std::string& token, std::uint64_t offset,
                                            std::uint64_t limit, const std::string& name) {
    return shown(kFetch, createURL(baseURL, thingsPrefix, channelsEndpoint(offset, limit, name)), token,
                 std::nullopt, {&channelsPageShape()});
}

// The id comes before the token here, while ChannelsByThing takes the token first. Both are
// strings, so swapped arguments would still compile.
Result<sdk::Channel> qvSDK::Channel(const std::string& id, const std::string& token) {
    return decoded<sdk::Channel>(
        exchange(kFetch, createURL(baseURL, thingsPrefix, channelEndpoint(id)), token, std::nullopt));
}

Result<json::Printable> qvSDK::ShowChannel(const std::string& id, const std::string& token) {
    return shown(kFetch, createURL(baseURL, thingsPrefix, channelEndpoint(id)), token, std::nullopt,
                 {&channelShape()});
}

// The caller supplies the finished JSON text: nothing here encodes or checks it, and it must stay
// alive until the call returns.
Result<json::Printable> qvSDK::CreateChannelsFrom(std::string_view body, const std::string& token) {
    return shown(kCreateBulk, createURL(baseURL, thingsPrefix, "channels/bulk"), token, body,
                 {&createdChannelsShape(), true});
}

// The record's own ID selects the channel in the URL, and the whole record is sent as the body.
Error qvSDK::UpdateChannel(const sdk::Channel& c, const std::string& token) {
    return outcome(exchange(kUpdate, createURL(baseURL, thingsPrefix, "channels/" + pathSegment(c.ID)), token,
                            encode(c)));
}

Error qvSDK::DeleteChannel(const std::string& id, const std::string& token) {
    return outcome(exchange(kRemove, createURL(baseURL, thingsPrefix, "channels/" + pathSegment(id)), token,
                            std::nullopt));
}

Result<sdk::ChannelsPage> qvSDK::ChannelsByThing(const std::string& token, const std::string& thingID,
                                                 std::uint64_t offset, std::uint64_t limit) {
    return decoded<sdk::ChannelsPage>(
        exchange(kFetch, createURL(baseURL, thingsPrefix, byThingEndpoint(thingID, offset, limit)), token,
                 std::nullopt));
}

// Uses the same page shape as ShowChannels, so both listings are described by one set of fields.
Result<json::Printable> qvSDK::ShowChannelsByThing(const std::string& token, const std::string& thingID,
                                                   std::uint64_t offset, std::uint64_t limit) {
    return shown(kFetch, createURL(baseURL, thingsPrefix, byThingEndpoint(thingID, offset, limit)), token,
                 std::nullopt, {&channelsPageShape()});
}

} // namespace qv::sdk
