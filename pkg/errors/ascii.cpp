/*
 * Compares two texts byte by byte, folding only A to Z, so "Content-Type" equals "content-type",
 * while texts of different length never match.
 */
#include "pkg/errors/ascii.h"

#include <cstddef>

namespace qv {

namespace {
unsigned char lower(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}
} // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

} // namespace qv
