// The client core: the error catalogue, construction, URL composition, the standard exchange,
// the content type and the version query.
#include "pkg/sdk/qvsdk.h"

#include <utility>

namespace qv::sdk {

const Error ErrUnauthorized = errors::Plain("unauthorized, missing credentials");
const Error ErrFailedCreation = errors::Plain("failed to create entity");
const Error ErrFailedUpdate = errors::Plain("failed to update entity");
const Error ErrFailedFetch = errors::Plain("failed to fetch entity");
const Error ErrFailedRemoval = errors::Plain("failed to remove entity");
const Error ErrFailedConnect = errors::Plain("failed to connect thing to channel");
const Error ErrFailedDisconnect = errors::Plain("failed to disconnect thing from channel");
const Error ErrFailedPublish = errors::Plain("failed to publish message");
const Error ErrFailedRead = errors::Plain("failed to read messages");
const Error ErrInvalidContentType = errors::Plain("Unknown Content Type");
const Error ErrFetchVersion = errors::Plain("failed to fetch version");
const Error ErrFailedWhitelist = errors::Plain("failed to whitelist");
const Error ErrCerts = errors::Plain("failed to fetch certs data");
const Error ErrCertsRemove = errors::Plain("failed to remove certificate");

std::string createURL(std::string_view baseURL, std::string_view prefix, std::string_view endpoint) {
    std::string url;
    url.reserve(baseURL.size() + prefix.size() + endpoint.size() + 2);
    url += baseURL;
    url += '/';
    if (!prefix.empty()) {
        url += prefix;
        url += '/';
    }
    url += endpoint;
    return url;
}

std::unique_ptr<SDK> NewSDK(Config conf) {
    return std::make_unique<qvSDK>(std::move(conf));
}

qvSDK::qvSDK(Config conf)
    : baseURL(std::move(conf.BaseURL)), readerURL(std::move(conf.ReaderURL)),
      bootstrapURL(std::move(conf.BootstrapURL)), certsURL(std::move(conf.CertsURL)),
      usersPrefix(std::move(conf.UsersPrefix)), thingsPrefix(std::move(conf.ThingsPrefix)),
      httpAdapterPrefix(std::move(conf.HTTPAdapterPrefix)), bootstrapPrefix(std::move(conf.BootstrapPrefix)),
      msgContentType(std::move(conf.MsgContentType)),
      client(http::Options{.verify_tls = conf.TLSVerification, .limits = conf.Limits}) {}

Result<http::Response> qvSDK::sendRequest(http::Request req, std::string_view token,
                                          std::string_view contentType) {
    if (!token.empty()) req.headers.emplace_back("Authorization", std::string(token));
    if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
    return client.send(req);
}

Result<http::Response> qvSDK::exchange(const Op& op, std::string url, std::string_view token,
                                       std::optional<std::string_view> body, std::string_view contentType,
                                       http::BodySink* sink) {
    http::Request req{.method = std::string(op.method), .url = std::move(url), .sink = sink};
    if (body) {
        req.body = *body;
        req.has_body = true;
    }
    auto resp = sendRequest(std::move(req), token, contentType);
    if (!resp) return resp;
    if (op.body == Body::ReadFirst && resp->body_error) return fail(resp->body_error);
    if (resp->status != op.success && (op.also_success == 0 || resp->status != op.also_success))
        return fail(errors::Wrap(op.family, errors::New(resp->status_line())));
    if (op.body == Body::StatusFirst && resp->body_error) return fail(resp->body_error);
    return resp;
}

Error qvSDK::SetContentType(const ContentType& ct) {
    if (ct != CTJSON && ct != CTJSONSenML && ct != CTBinary) return ErrInvalidContentType;
    msgContentType = ct;
    return {};
}

Result<std::string> qvSDK::Version() {
    http::Request req{.method = "GET", .url = baseURL + "/version"};
    auto resp = sendRequest(std::move(req), "", "");
    if (!resp) return fail(resp.error());
    if (resp->body_error) return fail(resp->body_error);
    if (resp->status != 200) return fail(errors::Wrap(ErrFetchVersion, errors::New(resp->status_line())));
    auto v = json::parse(resp->body);
    if (!v) return fail(v.error());
    auto rec = json::as_record(*v, "version");
    if (!rec) return fail(rec.error());
    std::string version;
    if (*rec != nullptr)
        if (Error e = json::get(**rec, "version", version)) return fail(e);
    return version;
}

std::string encode(const json::value& v) {
    return json::serialize(v);
}

std::string location_id(const http::Response& r, std::string_view leading) {
    auto loc = r.header("Location");
    if (!loc) return {};
    if (loc->starts_with(leading)) return loc->substr(leading.size());
    return *loc;
}

} // namespace qv::sdk
