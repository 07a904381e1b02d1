// The things operations. Not built yet: each fails with a clear error instead of pretending.
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {
Error notImplemented(const char* op) {
    return errors::Plain(std::string("not implemented: ") + op);
}
} // namespace

Result<std::string> qvSDK::CreateThing(const sdk::Thing&, const std::string&) {
    return fail(notImplemented("CreateThing"));
}
Result<std::vector<sdk::Thing>> qvSDK::CreateThings(const std::vector<sdk::Thing>&, const std::string&) {
    return fail(notImplemented("CreateThings"));
}
Result<sdk::ThingsPage> qvSDK::Things(const std::string&, std::uint64_t, std::uint64_t, const std::string&) {
    return fail(notImplemented("Things"));
}
Result<sdk::Thing> qvSDK::Thing(const std::string&, const std::string&) {
    return fail(notImplemented("Thing"));
}
Error qvSDK::UpdateThing(const sdk::Thing&, const std::string&) {
    return notImplemented("UpdateThing");
}
Error qvSDK::DeleteThing(const std::string&, const std::string&) {
    return notImplemented("DeleteThing");
}
Error qvSDK::Connect(const sdk::ConnectionIDs&, const std::string&) {
    return notImplemented("Connect");
}
Error qvSDK::DisconnectThing(const std::string&, const std::string&, const std::string&) {
    return notImplemented("DisconnectThing");
}
Result<sdk::ThingsPage> qvSDK::ThingsByChannel(const std::string&, const std::string&, std::uint64_t,
                                               std::uint64_t) {
    return fail(notImplemented("ThingsByChannel"));
}

} // namespace qv::sdk
