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

json::value to_json(const BootstrapConfig& c) {
    json::object o;
    json::put_if(o, "thing_id", c.ThingID);
    if (!c.Channels.empty()) {
        json::array a;
        a.reserve(c.Channels.size());
        for (const auto& ch : c.Channels)
            a.emplace_back(ch);
        o.emplace("channels", std::move(a));
    }
    json::put_if(o, "external_id", c.ExternalID);
    json::put_if(o, "external_key", c.ExternalKey);
    json::put_if(o, "quorvane_id", c.QVThing);
    if (!c.QVChannels.empty()) {
        json::array a;
        a.reserve(c.QVChannels.size());
        for (const auto& ch : c.QVChannels)
            a.push_back(to_json(ch));
        o.emplace("quorvane_channels", std::move(a));
    }
    json::put_if(o, "quorvane_key", c.QVKey);
    json::put_if(o, "name", c.Name);
    json::put_if(o, "client_cert", c.ClientCert);
    json::put_if(o, "client_key", c.ClientKey);
    json::put_if(o, "ca_cert", c.CACert);
    json::put_if(o, "content", c.Content);
    if (c.State != 0) o.emplace("state", c.State);
    return o;
}

Error from_json(const json::value& v, BootstrapConfig& c) {
    auto rec = json::as_record(v, "bootstrap config");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    const json::object& o = **rec;
    if (Error e = json::get(o, "thing_id", c.ThingID)) return e;
    std::optional<std::vector<std::string>> channels;
    if (Error e = json::get(o, "channels", channels)) return e;
    if (channels) c.Channels = std::move(*channels);
    if (Error e = json::get(o, "external_id", c.ExternalID)) return e;
    if (Error e = json::get(o, "external_key", c.ExternalKey)) return e;
    if (Error e = json::get(o, "quorvane_id", c.QVThing)) return e;
    std::optional<std::vector<sdk::Channel>> qvChannels;
    auto decodeChannel = [](const json::value& e, sdk::Channel& ch) { return from_json(e, ch); };
    if (Error e = json::get_list(o, "quorvane_channels", qvChannels, decodeChannel)) return e;
    if (qvChannels) c.QVChannels = std::move(*qvChannels);
    if (Error e = json::get(o, "quorvane_key", c.QVKey)) return e;
    if (Error e = json::get(o, "name", c.Name)) return e;
    if (Error e = json::get(o, "client_cert", c.ClientCert)) return e;
    if (Error e = json::get(o, "client_key", c.ClientKey)) return e;
    if (Error e = json::get(o, "ca_cert", c.CACert)) return e;
    if (Error e = json::get(o, "content", c.Content)) return e;
    return json::get(o, "state", c.State);
}

Result<std::string> qvSDK::AddBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) {
    const std::string body = encode(to_json(cfg));
    const Op op{.method = "POST", .success = 201, .family = ErrFailedCreation, .also_success = 200};
    auto resp = exchange(op, createURL(bootstrapURL, bootstrapPrefix, "configs"), token, body);
    if (!resp) return fail(resp.error());
    return location_id(*resp, kConfigsLocation);
}

Error qvSDK::Whitelist(const std::string& token, const sdk::BootstrapConfig& cfg) {
    // The state change carries the state alone: {"state":N}, or {} for state 0.
    const std::string body = encode(to_json(sdk::BootstrapConfig{.State = cfg.State}));
    if (cfg.QVThing.empty()) return ErrFailedWhitelist;
    // Every failure, the transport's included, is reported under the family error; so this
    // exchange checks its status itself instead of going through the standard one.
    http::Request req{.method = "PUT",
                      .url = createURL(bootstrapURL, bootstrapPrefix, endpoint("state", cfg.QVThing)),
                      .body = body,
                      .has_body = true};
    auto resp = sendRequest(std::move(req), token, kJSON);
    if (!resp) return errors::Wrap(ErrFailedWhitelist, resp.error());
    if (resp->status != 201 && resp->status != 200)
        return errors::Wrap(ErrFailedWhitelist, errors::New(resp->status_line()));
    return {};
}

Result<sdk::BootstrapConfig> qvSDK::ViewBootstrap(const std::string& token, const std::string& id) {
    return decoded<sdk::BootstrapConfig>(exchange(
        kFetch, createURL(bootstrapURL, bootstrapPrefix, endpoint("configs", id)), token, std::nullopt));
}

Error qvSDK::UpdateBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) {
    return outcome(exchange(kUpdate,
                            createURL(bootstrapURL, bootstrapPrefix, endpoint("configs", cfg.QVThing)), token,
                            encode(to_json(cfg))));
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
