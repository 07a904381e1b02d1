// Decoding response bodies into the library's records. The first byte picks the record, the rest
// is the body. A body that decodes re-encodes to a request form that decodes to the same record,
// and prints the way logJSON prints it.
#include "fuzz/fuzz.h"

#include "pkg/json/print.h"
#include "pkg/sdk/qvsdk.h"

#include <functional>

using namespace qv;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

template <class T> void roundTrip(const std::string& body) {
    auto rec = sdk::decode<T>(body);
    if (!rec) {
        fuzz::check(!rec.error().text().empty(), "a decoding error has a text");
        return;
    }
    const std::string first = sdk::encode(*rec);
    auto again = sdk::decode<T>(first);
    fuzz::check(again.has_value(), "the encoded record decodes", first);
    const std::string second = sdk::encode(*again);
    if (first.find(kReplacement) == std::string::npos) {
        fuzz::check(first == second, "encoding is stable", first + "\n----\n" + second);
    } else {
        // Keys that differed only in invalid UTF-8 are sent alike and read back as one member.
        auto third = sdk::decode<T>(second);
        fuzz::check(third.has_value() && sdk::encode(*third) == second, "encoding settles", second);
    }
    std::string shown;
    json::pretty_to(shown, sdk::to_json(*rec), false);
    fuzz::check(json::parse(shown).has_value(), "the printed record parses", shown);
}

const std::function<void(const std::string&)> kRecords[] = {
    roundTrip<sdk::ThingsPage>,   roundTrip<sdk::ChannelsPage>,    roundTrip<sdk::User>,
    roundTrip<sdk::Thing>,        roundTrip<sdk::Channel>,         roundTrip<sdk::ConnectionIDs>,
    roundTrip<sdk::MessagesPage>, roundTrip<sdk::BootstrapConfig>, roundTrip<sdk::Cert>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t n = sizeof kRecords / sizeof kRecords[0];
    kRecords[data[0] % n](std::string(fuzz::text(data + 1, size - 1)));
    return 0;
}
