// The users group: register, read and update the current user, issue tokens, change passwords.
#include "cli/cli.h"

#include <array>

namespace qv::cli {

namespace {

// The user name of create and token is the e-mail address.
sdk::User credentials(const Args& args) {
    return sdk::User{.Email = args[0], .Password = args[1]};
}

Result<Outcome> create(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.CreateUser(credentials(args))) return fail(e);
    return Outcome::ok();
}

Result<Outcome> get(Context& ctx, const Args& args) {
    auto u = ctx.sdk.User(args[0]);
    if (!u) return fail(u.error());
    return Outcome::documents({sdk::to_json(*u)});
}

Result<Outcome> token(Context& ctx, const Args& args) {
    auto t = ctx.sdk.CreateToken(credentials(args));
    if (!t) return fail(t.error());
    return Outcome::created(std::move(*t), "token");
}

// The argument is the metadata object itself; "null" leaves the metadata absent.
Result<Outcome> update(Context& ctx, const Args& args) {
    // A malformed argument ends here or in the decoding below, before any request is made.
    auto v = parseArg(args[0], ctx.settings.limits.max_body);
    if (!v) return fail(v.error());
    json::Decoder d(*v);
    const json::BodyValue md = d.root();
    // Tells the two accepted cases apart: {"a":1} sets it and is taken over as raw JSON, while
    // null leaves it false and u.Metadata untouched.
    bool found = false;
    if (Error e = d.record(md, "user metadata", found)) return fail(e);
    sdk::User u;
    if (found)
        if (Error e = d.raw(md, "metadata", u.Metadata)) return fail(e);
    // u carries nothing but the metadata; which user is changed follows from the token, args[1].
    if (Error e = ctx.sdk.UpdateUser(u, args[1])) return fail(e);
    return Outcome::ok();
}

// The old password comes first, then the new one; both are plain strings, so the compiler would
// not notice a swap.
Result<Outcome> password(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.UpdatePassword(args[0], args[1], args[2])) return fail(e);
    return Outcome::ok();
}

using enum Arg;

// The handlers index args without checking its size, so the number in each entry has to cover the
// highest index used: password reads args[2] and therefore asks for 3. The list at the end gives
// one kind per argument, in the same order.
constexpr std::array kUsers{
    CommandSpec{"create", "create <username> <password>", "Creates new user", 2, create, {Text, Text}},
    CommandSpec{"get", "get <user_auth_token>", "Returns user object", 1, get, {Token}},
    CommandSpec{"token", "token <username> <password>", "Creates new token", 2, token, {Text, Text}},
    CommandSpec{"update",
                "update <JSON_string> <user_auth_token>",
                "Update user metadata",
                2,
                update,
                {Document, Token}},
    CommandSpec{"password",
                "password <old_password> <password> <user_auth_token>",
                "Update user password",
                3,
                password,
                {Text, Text, Token}},
};

} // namespace

const std::span<const CommandSpec> cmdUsers{kUsers};

// The commands come from kUsers through cmdUsers, but the usage text names them by hand, so a new
// entry there has to be added here too.
std::unique_ptr<cmdline::Command> NewUsersCmd(App& app) {
    return app.group("users", "Users management", "Users management: create accounts and tokens\"",
                     "Usage: users [create | get | update | token | password]", cmdUsers);
}

} // namespace qv::cli
