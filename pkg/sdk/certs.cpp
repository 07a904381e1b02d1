// The certs operations. Not built yet: each fails with a clear error instead of pretending.
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {
Error notImplemented(const char* op) {
    return errors::Plain(std::string("not implemented: ") + op);
}
} // namespace

Result<sdk::Cert> qvSDK::Cert(const std::string&, const std::string&, const std::string&) {
    return fail(notImplemented("Cert"));
}
Error qvSDK::RemoveCert(const std::string&, const std::string&) {
    return notImplemented("RemoveCert");
}

} // namespace qv::sdk
