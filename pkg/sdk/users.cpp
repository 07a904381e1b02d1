// The users operations. Not built yet: each fails with a clear error instead of pretending.
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {
Error notImplemented(const char* op) {
    return errors::Plain(std::string("not implemented: ") + op);
}
} // namespace

Result<std::string> qvSDK::CreateToken(const sdk::User&) {
    return fail(notImplemented("CreateToken"));
}
Error qvSDK::CreateUser(const sdk::User&) {
    return notImplemented("CreateUser");
}
Error qvSDK::UpdatePassword(const std::string&, const std::string&, const std::string&) {
    return notImplemented("UpdatePassword");
}
Error qvSDK::UpdateUser(const sdk::User&, const std::string&) {
    return notImplemented("UpdateUser");
}
Result<sdk::User> qvSDK::User(const std::string&) {
    return fail(notImplemented("User"));
}

} // namespace qv::sdk
