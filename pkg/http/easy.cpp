#include "pkg/http/easy.h"

#include "pkg/text/text.h"

namespace qv::http::detail {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https";
    return url.size() > scheme.size() && url[scheme.size()] == ':' &&
           text::iequals(url.substr(0, scheme.size()), scheme);
}

} // namespace

void init_curl() {
    static CurlGlobal global;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void set_common(CURL* c, const Options& opts) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.limits.total.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.verify_tls ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.verify_tls ? 2L : 0L);
    // libcurl reads no variable for its CA store; the command layer passes SSL_CERT_FILE and
    // SSL_CERT_DIR here. Each replaces its own default only, as in OpenSSL.
    if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (!opts.ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, opts.ca_dir.c_str());
    if (!opts.env_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane-cli");
}

errors::Cause failure_cause(CURL* c, CURLcode rc, std::string_view message) {
    errors::Kind kind = errors::Kind::None;
    const char* url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
    const std::string_view at = url != nullptr ? url : "";
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
        kind = errors::Kind::ConnectionRefused;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        kind = errors::Kind::UnknownHost;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        kind = errors::Kind::CertificateUnverified;
        break;
    case CURLE_SSL_CONNECT_ERROR:
        // The TLS library finds no TLS record where the server's first bytes should be one: the
        // server speaks something else on that port, usually plain HTTP.
        if (is_https(at) && message.find("wrong version number") != std::string_view::npos)
            kind = errors::Kind::PlainHTTP;
        break;
    default:
        break;
    }
    if (kind == errors::Kind::None) return {};
    return {.kind = kind, .subject = text::redact_url(at), .detail = {}};
}

} // namespace qv::http::detail
