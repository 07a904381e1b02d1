// The channels operations. Not built yet: each fails with a clear error instead of pretending.
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {
Error notImplemented(const char* op) {
    return errors::Plain(std::string("not implemented: ") + op);
}
} // namespace

Result<std::string> qvSDK::CreateChannel(const sdk::Channel&, const std::string&) {
    return fail(notImplemented("CreateChannel"));
}
Result<std::vector<sdk::Channel>> qvSDK::CreateChannels(const std::vector<sdk::Channel>&,
                                                        const std::string&) {
    return fail(notImplemented("CreateChannels"));
}
Result<sdk::ChannelsPage> qvSDK::Channels(const std::string&, std::uint64_t, std::uint64_t,
                                          const std::string&) {
    return fail(notImplemented("Channels"));
}
Result<sdk::Channel> qvSDK::Channel(const std::string&, const std::string&) {
    return fail(notImplemented("Channel"));
}
Error qvSDK::UpdateChannel(const sdk::Channel&, const std::string&) {
    return notImplemented("UpdateChannel");
}
Error qvSDK::DeleteChannel(const std::string&, const std::string&) {
    return notImplemented("DeleteChannel");
}
Result<sdk::ChannelsPage> qvSDK::ChannelsByThing(const std::string&, const std::string&, std::uint64_t,
                                                 std::uint64_t) {
    return fail(notImplemented("ChannelsByThing"));
}

} // namespace qv::sdk
