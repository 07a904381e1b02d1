// The bootstrap operations. Not built yet: each fails with a clear error instead of pretending.
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {
Error notImplemented(const char* op) {
    return errors::Plain(std::string("not implemented: ") + op);
}
} // namespace

Result<std::string> qvSDK::AddBootstrap(const std::string&, const sdk::BootstrapConfig&) {
    return fail(notImplemented("AddBootstrap"));
}
Error qvSDK::Whitelist(const std::string&, const sdk::BootstrapConfig&) {
    return notImplemented("Whitelist");
}
Result<sdk::BootstrapConfig> qvSDK::ViewBootstrap(const std::string&, const std::string&) {
    return fail(notImplemented("ViewBootstrap"));
}
Error qvSDK::UpdateBootstrap(const std::string&, const sdk::BootstrapConfig&) {
    return notImplemented("UpdateBootstrap");
}
Error qvSDK::RemoveBootstrap(const std::string&, const std::string&) {
    return notImplemented("RemoveBootstrap");
}
Result<sdk::BootstrapConfig> qvSDK::Bootstrap(const std::string&, const std::string&) {
    return fail(notImplemented("Bootstrap"));
}

} // namespace qv::sdk
