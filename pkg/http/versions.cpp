// The versions of the libraries the transport runs on, as the program's --version shows them.
#include "pkg/http/client.h"

#include <curl/curl.h>

namespace qv::http {

std::string library_versions() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string out = "libcurl ";
    out += info != nullptr && info->version != nullptr ? info->version : "(unknown)";
    out += '\n';
    // libcurl names its TLS library as "OpenSSL/3.0.19".
    std::string tls = info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "";
    if (tls.empty()) return out + "TLS: none\n";
    if (auto slash = tls.find('/'); slash != std::string::npos) tls[slash] = ' ';
    return out + tls + "\n";
}

} // namespace qv::http
