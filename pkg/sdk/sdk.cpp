// The client core: the error catalogue, construction, URL composition, the standard exchange,
// the content type and the version query.
#include "pkg/sdk/qvsdk.h"

#include <utility>

namespace qv::sdk {

const Error ErrUnauthorized = errors::PlainError("unauthorized, missing credentials");
const Error ErrFailedCreation = errors::PlainError("failed to create entity");
const Error ErrFailedUpdate = errors::PlainError("failed to update entity");
const Error ErrFailedFetch = errors::PlainError("failed to fetch entity");
const Error ErrFailedRemoval = errors::PlainError("failed to remove entity");
const Error ErrFailedConnect = errors::PlainError("failed to connect thing to channel");
const Error ErrFailedDisconnect = errors::PlainError("failed to disconnect thing from channel");
const Error ErrFailedPublish = errors::PlainError("failed to publish message");
const Error ErrFailedRead = errors::PlainError("failed to read messages");
const Error ErrInvalidContentType = errors::PlainError("Unknown Content Type");
const Error ErrFetchVersion = errors::PlainError("failed to fetch version");
const Error ErrFailedWhitelist = errors::PlainError("failed to whitelist");
const Error ErrCerts = errors::PlainError("failed to fetch certs data");
const Error ErrCertsRemove = errors::PlainError("failed to remove certificate");

// The parts are joined as they stand, without encoding or slash clean-up, so ids and names must
// already be encoded by the caller. With base "B", prefix "p" and endpoint "things" the result is
// "B/p/things"; with an empty prefix it is "B/things".
std::string createURL(std::string_view baseURL, std::string_view prefix, std::string_view endpoint) {
    std::string url;
    // The 2 covers both slashes; without a prefix one byte stays spare.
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

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Taking an unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside the
// table. The byte 0x2F comes out as "%2F".
void percent(std::string& out, unsigned char c) {
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 0xF];
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// '%' is left out on purpose of the set, so a value that is already encoded gets encoded again:
// "%20" becomes "%2520".
bool pchar(unsigned char c) {
    return unreserved(c) ||
           std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

void appendSegment(std::string& out, std::string_view v) {
    // A segment that is exactly "." or ".." means a relative step in a URL path, and pchar would
    // let its dots through, so these two are written out encoded. Longer names such as "..." take
    // the loop unchanged.
    if (v == ".") return void(out += "%2E");
    if (v == "..") return void(out += "%2E%2E");
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (pchar(c))
            out += ch;
        else
            percent(out, c);
    }
}

} // namespace

// Keeps the value one segment, since '/' is encoded too: "a/b" becomes "a%2Fb".
std::string pathSegment(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    appendSegment(out, v);
    return out;
}

// Here '/' separates levels and is kept, while each level is encoded by itself. "a+b/c" stays as
// it is for a path, but gives "a%2Bb/c" when query is set. Empty levels survive, so "a//b" and a
// trailing slash keep their shape.
std::string pathLevels(std::string_view v, bool query) {
    std::string out;
    out.reserve(v.size());
    for (;;) {
        auto slash = v.find('/');
        // Without another slash, substr takes the whole rest, so the last level is encoded before
        // the return below.
        std::string_view level = v.substr(0, slash);
        if (query && level != "." && level != "..")
            out += queryValue(level);
        else
            appendSegment(out, level);
        if (slash == std::string_view::npos) return out;
        out += '/';
        v.remove_prefix(slash + 1);
    }
}

std::string queryValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        // '%' would start an escape, '#' would end the query, and '+' is commonly decoded as a
        // space. Bytes from 0x7F up are encoded one by one, so a two-byte UTF-8 character becomes
        // two escapes.
        if (c <= 0x20 || c >= 0x7F || std::string_view("#%+\"<>\\^`{|}").find(ch) != std::string_view::npos)
            percent(out, c);
        else
            out += ch;
    }
    return out;
}

std::unique_ptr<SDK> NewSDK(Config conf) {
    return std::make_unique<qvSDK>(std::move(conf));
}

// Members are initialised in the order the class declares them, so httpOptions must be declared
// before client, which is built from it.
qvSDK::qvSDK(Config conf)
    : baseURL(std::move(conf.BaseURL)), readerURL(std::move(conf.ReaderURL)),
      bootstrapURL(std::move(conf.BootstrapURL)), certsURL(std::move(conf.CertsURL)),
      usersPrefix(std::move(conf.UsersPrefix)), thingsPrefix(std::move(conf.ThingsPrefix)),
      httpAdapterPrefix(std::move(conf.HTTPAdapterPrefix)), bootstrapPrefix(std::move(conf.BootstrapPrefix)),
      msgContentType(std::move(conf.MsgContentType)),
      httpOptions(http::Options{.verify_tls = conf.TLSVerification,
                                .limits = conf.Limits,
                                .ca_file = std::move(conf.CAFile),
                                .ca_dir = std::move(conf.CADir)}),
      client(httpOptions) {}

// The token is sent as the whole Authorization value, with no scheme added. An empty token or
// content type leaves its header out.
Result<http::Response> qvSDK::sendRequest(http::Request req, std::string_view token,
                                          std::string_view contentType) {
    if (!token.empty()) req.headers.emplace_back("Authorization", std::string(token));
    if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
    return client.send(req);
}

// The order of the checks decides which error the caller sees. A failed exchange comes first; with
// ReadBody::First a broken body is then reported even if the status is a refusal, while with
// OnSuccess the refusal wins and the body error counts only after an accepted status.
Result<http::Response> qvSDK::exchange(const Op& op, std::string url, std::string_view token,
                                       std::optional<std::string_view> body, std::string_view contentType,
                                       http::BodySink* sink) {
    // An operation whose result is the status (and headers) stops reading once they are in, but
    // for the start of a refusal's body, which may explain it.
    http::Request req{.method = std::string(op.method),
                      .url = std::move(url),
                      .want_body = op.body != ReadBody::Never,
                      .expected = op.success,
                      .also_expected = op.also_success,
                      .refusal_body = kReasonBodyMax,
                      .sink = sink};
    // An engaged but empty body still sets has_body; only nullopt means a request without one.
    if (body) {
        req.body = *body;
        req.has_body = true;
    }
    auto resp = sendRequest(std::move(req), token, contentType);
    if (!resp) return resp;
    if (op.body == ReadBody::First && resp->body_error) return fail(resp->body_error);
    // An also_success of 0 means there is no second accepted status; without that test a status of
    // 0 would pass as a match.
    if (resp->status != op.success && (op.also_success == 0 || resp->status != op.also_success))
        return fail(statusError(op.family, *resp, token));
    if (op.body == ReadBody::OnSuccess && resp->body_error) return fail(resp->body_error);
    return resp;
}

void SDK::SetLimits(const http::Limits&) {}

void qvSDK::SetLimits(const http::Limits& limits) {
    client.set_limits(limits);
}

Error qvSDK::SetContentType(const ContentType& ct) {
    // The comparison is exact, so a type with parameters or other letter case is refused, and the
    // previous msgContentType stays in force.
    if (ct != CTJSON && ct != CTJSONSenML && ct != CTBinary) return ErrInvalidContentType;
    msgContentType = ct;
    return {};
}

namespace {

// The answer of the version query.
struct versionRes {
    std::string Version;
};

constexpr json::Fields<versionRes, 1> kVersionFields{{
    {"version", &versionRes::Version},
}};
static_assert(json::covers(kVersionFields));

Error from_json(json::Decoder& d, const json::BodyValue& v, versionRes& r) {
    return json::decode_record(d, v, "version", r, kVersionFields);
}

// The query goes out without a token and without a content type.
constexpr Op kVersion{.method = "GET", .success = 200, .family = ErrFetchVersion, .body = ReadBody::First};

} // namespace

// The path hangs directly on baseURL, without a service prefix. A status other than 200 comes back
// as an error of the ErrFetchVersion family.
Result<std::string> qvSDK::Version() {
    auto r = decoded<versionRes>(exchange(kVersion, baseURL + "/version", "", std::nullopt, ""));
    if (!r) return fail(r.error());
    // A member of a local is not moved implicitly on return, so the move avoids copying the
    // string.
    return std::move(r->Version);
}

// With leading "/things/", a Location of "/things/42" gives "42". A value that does not start with
// leading is returned whole, and a missing header gives an empty string, so callers can't tell it
// from a Location equal to leading.
std::string location_id(const http::Response& r, std::string_view leading) {
    auto loc = r.header("Location");
    if (!loc) return {};
    if (loc->starts_with(leading)) return loc->substr(leading.size());
    return *loc;
}

} // namespace qv::sdk
