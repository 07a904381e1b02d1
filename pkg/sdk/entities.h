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

Error from_json(json::Decoder& d, const json::BodyValue& v, tokenRes& r);
Error from_json(json::Decoder& d, const json::BodyValue& v, createThingsRes& r);
Error from_json(json::Decoder& d, const json::BodyValue& v, createChannelsRes& r);

// A JSON array of records, in list order, written straight into one string reserved for it.
template <class T> std::string encodeList(const std::vector<T>& list) {
    std::size_t size = 2;
    for (const T& r : list)
        size += json_size(r) + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        write_json(out, list[i]);
    }
    out += ']';
    return out;
}

} // namespace qv::sdk
