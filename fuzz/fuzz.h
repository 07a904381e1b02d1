// Shared pieces of the fuzz targets: a check that stops the run loudly, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::fuzz {

// Stops the process with a message: libFuzzer saves the input that got here.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Removes the SGR sequences (ESC "[" ... "m") that the coloured printer adds.
inline std::string strip_sgr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            auto m = s.find('m', i);
            if (m != std::string_view::npos) {
                i = m;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

} // namespace qv::fuzz
