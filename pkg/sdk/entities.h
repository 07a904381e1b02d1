// Internal records and result helpers shared by the users, things and channels operations.
#pragma once

#include "pkg/sdk/qvsdk.h"

#include <string>
#include <vector>

namespace qv::sdk {

// The body of a successful token request; a missing token leaves it empty.
struct tokenRes {
    std::string Token;
};

// The bodies of a successful bulk creation; a missing list leaves them empty.
struct createThingsRes {
    std::vector<sdk::Thing> Things;
};
struct createChannelsRes {
    std::vector<sdk::Channel> Channels;
};

Error from_json(const json::value& v, tokenRes& r);
Error from_json(const json::value& v, createThingsRes& r);
Error from_json(const json::value& v, createChannelsRes& r);

// A JSON array of records, in list order.
template <class T> std::string encodeList(const std::vector<T>& list) {
    json::array a;
    a.reserve(list.size());
    for (const T& r : list)
        a.push_back(to_json(r));
    return encode(a);
}

} // namespace qv::sdk
