// Text compared the way protocol names are: header names, URL schemes, JSON keys matched
// without regard to case. The lowest module holds it so that every layer uses the same rule.
#pragma once

#include <string_view>

namespace qv {

// Equal without regard to ASCII case; other bytes compare as they are, whatever the locale.
bool iequals(std::string_view a, std::string_view b);

} // namespace qv
