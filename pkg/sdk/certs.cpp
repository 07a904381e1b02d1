// The certificates operations. They do not share the client's HTTP client: each call makes its own,
// which always verifies server certificates (whatever the client's TLS setting) and takes its proxy
// from the environment.
#include "pkg/sdk/qvsdk.h"

#include <cstdio>
#include <utility>

namespace qv::sdk {

namespace {

// The body of a certificate request.
struct certReq {
    std::string ThingID;
    std::string ThingKey;
};

constexpr json::Fields<certReq, 2> kRequestFields{{
    {"thing_id", &certReq::ThingID},
    {"thing_key", &certReq::ThingKey},
}};
static_assert(json::covers(kRequestFields));

// One exchange with the certificates service on a fresh HTTP client. Both headers go out on every
// request: the content type also without a body, the authorization also when jwt is empty.
Result<http::Response> request(std::string_view method, std::string_view jwt, std::string url,
                               std::optional<std::string_view> data) {
    http::Request req{.method = std::string(method), .url = std::move(url)};
    req.body = data.value_or(std::string_view{});
    req.has_body = data.has_value();
    req.headers.emplace_back("Content-Type", std::string(kJSON));
    req.headers.emplace_back("Authorization", std::string(jwt));
    http::Client client(http::Options{.verify_tls = true, .env_proxy = true});
    return client.send(req);
}

} // namespace

json::RawJson to_json(const sdk::Cert& c) {
    return json::to_raw(c, kCertFields);
}

void write_json(std::string& out, const sdk::Cert& c, json::Form form) {
    json::write_fields(out, c, kCertFields, form);
}

Error from_json(json::Decoder& d, const json::BodyValue& v, sdk::Cert& c) {
    return json::decode_record(d, v, "cert", c, kCertFields);
}

Result<sdk::Cert> qvSDK::Cert(const std::string& thingID, const std::string& thingKey,
                              const std::string& token) {
    std::string body;
    json::write_fields(body, certReq{.ThingID = thingID, .ThingKey = thingKey}, kRequestFields);
    auto resp = request("POST", token, certsURL, body);
    if (!resp) return fail(resp.error());
    if (resp->status != 201) return fail(ErrCerts);
    if (resp->body_error) {
        // The one failure that this library also reports on standard error.
        std::fprintf(stderr, "%s\n", resp->body_error.text().c_str());
        return fail(resp->body_error);
    }
    return decode<sdk::Cert>(std::move(resp->body));
}

Error qvSDK::RemoveCert(const std::string& id, const std::string& token) {
    auto resp = request("DELETE", token, certsURL + "/" + pathSegment(id), std::nullopt);
    if (!resp) return resp.error();
    if (resp->status == 204) return {};
    if (resp->status == 403) return ErrUnauthorized;
    return ErrCertsRemove;
}

} // namespace qv::sdk
