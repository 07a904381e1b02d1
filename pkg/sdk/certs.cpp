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

constexpr std::array<json::Field<certReq>, 2> kRequestFields{{
    {"thing_id", &certReq::ThingID},
    {"thing_key", &certReq::ThingKey},
}};

// The fields of a certificate, in the order of its encoding.
constexpr std::array<json::Field<sdk::Cert>, 3> kCertFields{{
    {"ca_cert", &sdk::Cert::CACert},
    {"client_key", &sdk::Cert::ClientKey},
    {"client_cert", &sdk::Cert::ClientCert},
}};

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

json::value to_json(const sdk::Cert& c) {
    return json::to_object(c, kCertFields);
}

Error from_json(const json::value& v, sdk::Cert& c) {
    return decodeFields(v, c, "cert", kCertFields);
}

Result<sdk::Cert> qvSDK::Cert(const std::string& thingID, const std::string& thingKey,
                              const std::string& token) {
    const std::string body =
        encode(json::to_object(certReq{.ThingID = thingID, .ThingKey = thingKey}, kRequestFields));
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
