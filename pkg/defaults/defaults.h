// The built-in addresses: where the client looks for the services when nothing else is set, and the
// path prefixes it reaches them under. The development platform listens on the same ports and
// accepts the same prefixes by default, so that the client finds it without settings. Both programs
// take them from here, and neither needs the other's code for it.
#pragma once

#include <string_view>

namespace qv::defaults {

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

} // namespace qv::defaults
