// The bootstrap operations: a thing's bootstrap configuration, managed with a user token and
// fetched by a device with its external identity and key.
#include "pkg/sdk/qvsdk.h"

#include <utility>

namespace qv::sdk {

namespace {

// The service answers a new configuration with this location, whatever the configured prefix.
constexpr std::string_view kConfigsLocation = "/things/configs/";

std::string endpoint(std::string_view word, std::string_view value) {
    std::string e(word);
    e += '/';
    e += pathSegment(value);
    return e;
}

} // namespace

json::RawJson to_json(const BootstrapConfig& c) {
    return json::to_raw(c, kConfigFields);
}

void write_json(std::string& out, const BootstrapConfig& c, json::Form form) {
    json::write_fields(out, c, kConfigFields, form);
}

Error from_json(json::Decoder& d, const json::BodyValue& v, BootstrapConfig& c) {
    return json::decode_record(d, v, "bootstrap config", c, kConfigFields);
}

Result<std::string> qvSDK::AddBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) {
    const std::string body = encode(cfg);
    const Op op{.method = "POST", .success = 201, .family = ErrFailedCreation, .also_success = 200};
    auto resp = exchange(op, createURL(bootstrapURL, bootstrapPrefix, "configs"), token, body);
    if (!resp) return fail(resp.error());
    return location_id(*resp, kConfigsLocation);
}

Error qvSDK::Whitelist(const std::string& token, const sdk::BootstrapConfig& cfg) {
    // The state change carries the state alone: {"state":N}, or {} for state 0.
    const std::string body = encode(sdk::BootstrapConfig{.State = cfg.State});
    if (cfg.QVThing.empty()) return ErrFailedWhitelist;
    // Every failure, the transport's included, is reported under the family error; so this
    // exchange checks its status itself instead of going through the standard one.
    http::Request req{.method = "PUT",
                      .url = createURL(bootstrapURL, bootstrapPrefix, endpoint("state", cfg.QVThing)),
                      .body = body,
                      .has_body = true};
    auto resp = sendRequest(std::move(req), token, kJSON);
    if (!resp) return errors::Wrap(ErrFailedWhitelist, resp.error());
    if (resp->status != 201 && resp->status != 200) return statusError(ErrFailedWhitelist, *resp, token);
    return {};
}

Result<sdk::BootstrapConfig> qvSDK::ViewBootstrap(const std::string& token, const std::string& id) {
    return decoded<sdk::BootstrapConfig>(exchange(
        kFetch, createURL(bootstrapURL, bootstrapPrefix, endpoint("configs", id)), token, std::nullopt));
}

Error qvSDK::UpdateBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) {
    return outcome(exchange(kUpdate,
                            createURL(bootstrapURL, bootstrapPrefix, endpoint("configs", cfg.QVThing)), token,
                            encode(cfg)));
}

Error qvSDK::RemoveBootstrap(const std::string& token, const std::string& id) {
    return outcome(exchange(kRemove, createURL(bootstrapURL, bootstrapPrefix, endpoint("configs", id)), token,
                            std::nullopt));
}

Result<sdk::BootstrapConfig> qvSDK::Bootstrap(const std::string& externalKey, const std::string& externalID) {
    return decoded<sdk::BootstrapConfig>(
        exchange(kFetch, createURL(bootstrapURL, bootstrapPrefix, endpoint("bootstrap", externalID)),
                 externalKey, std::nullopt));
}

} // namespace qv::sdk
