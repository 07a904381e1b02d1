// The client's built-in configuration: where the services are when nothing else is set, and the
// path prefixes they are reached under. The development platform listens on the same ports and
// accepts the same prefixes by default, so that the client finds it without settings.
#pragma once

#include <string_view>

namespace qv::sdk::defaults {

inline constexpr std::string_view kBaseURL = "http://localhost";
inline constexpr std::string_view kReaderURL = "http://localhost:8904";
inline constexpr std::string_view kBootstrapURL = "http://localhost:8202";
inline constexpr std::string_view kHTTPAdapterPrefix = "http";
inline constexpr std::string_view kBootstrapPrefix = "things";

// The port at the end of a built-in URL.
consteval int port(std::string_view url) {
    int p = 0;
    for (char c : url.substr(url.rfind(':') + 1))
        p = p * 10 + (c - '0');
    return p;
}

inline constexpr int kReaderPort = port(kReaderURL);
inline constexpr int kBootstrapPort = port(kBootstrapURL);

} // namespace qv::sdk::defaults
