// The messages operations. Not built yet: each fails with a clear error instead of pretending.
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {
Error notImplemented(const char* op) {
    return errors::Plain(std::string("not implemented: ") + op);
}
} // namespace

Error qvSDK::SendMessage(const std::string&, const std::string&, const std::string&) {
    return notImplemented("SendMessage");
}
Result<sdk::MessagesPage> qvSDK::ReadMessages(const std::string&, const std::string&) {
    return fail(notImplemented("ReadMessages"));
}

} // namespace qv::sdk
