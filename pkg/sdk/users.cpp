// The users operations: registration, tokens, the current user, its metadata and its password.
// Every URL is the base URL, the users prefix and the endpoint.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <optional>

namespace qv::sdk {

namespace {
const Op kToken{.method = "POST", .success = 201, .family = ErrFailedCreation, .body = ReadBody::First};
const Op kPassword{.method = "PATCH", .success = 201, .family = ErrFailedUpdate};
} // namespace

Error qvSDK::CreateUser(const sdk::User& u) {
    return outcome(exchange(kCreate, createURL(baseURL, usersPrefix, "users"), "", encode(u)));
}

Result<std::string> qvSDK::CreateToken(const sdk::User& user) {
    auto res =
        decoded<tokenRes>(exchange(kToken, createURL(baseURL, usersPrefix, "tokens"), "", encode(user)));
    if (!res) return fail(res.error());
    return std::move(res->Token);
}

Result<sdk::User> qvSDK::User(const std::string& token) {
    return decoded<sdk::User>(
        exchange(kFetch, createURL(baseURL, usersPrefix, "users"), token, std::nullopt));
}

Error qvSDK::UpdateUser(const sdk::User& u, const std::string& token) {
    return outcome(exchange(kUpdate, createURL(baseURL, usersPrefix, "users"), token, encode(u)));
}

Error qvSDK::UpdatePassword(const std::string& oldPass, const std::string& newPass,
                            const std::string& token) {
    const UserPasswordReq req{.OldPassword = oldPass, .Password = newPass};
    return outcome(exchange(kPassword, createURL(baseURL, usersPrefix, "password"), token, encode(req)));
}

} // namespace qv::sdk
