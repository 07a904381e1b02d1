// The users group: register, read and update the current user, issue tokens, change passwords.
#include "cli/cli.h"

#include <array>

namespace qv::cli {

namespace {

// The user name of create and token is the e-mail address.
sdk::User credentials(const Args& args) {
    return sdk::User{.Email = args[0], .Password = args[1]};
}

void create(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.CreateUser(credentials(args))) return ctx.console.logError(e);
    ctx.console.logOK();
}

void get(Context& ctx, const Args& args) {
    auto u = ctx.sdk.User(args[0]);
    if (!u) return ctx.console.logError(u.error());
    ctx.console.logJSON({sdk::to_json(*u)});
}

void token(Context& ctx, const Args& args) {
    auto t = ctx.sdk.CreateToken(credentials(args));
    if (!t) return ctx.console.logError(t.error());
    ctx.console.logCreated(*t);
}

// The argument is the metadata object itself; "null" leaves the metadata absent.
void update(Context& ctx, const Args& args) {
    auto v = parseArg(args[0], ctx.settings.limits.max_body);
    if (!v) return ctx.console.logError(v.error());
    auto md = json::as_record(*v, "user metadata");
    if (!md) return ctx.console.logError(md.error());
    if (*md != nullptr)
        if (Error e = json::check_finite(*v, "metadata")) return ctx.console.logError(e);
    sdk::User u;
    if (*md != nullptr) u.Metadata = **md;
    if (Error e = ctx.sdk.UpdateUser(u, args[1])) return ctx.console.logError(e);
    ctx.console.logOK();
}

void password(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.UpdatePassword(args[0], args[1], args[2])) return ctx.console.logError(e);
    ctx.console.logOK();
}

using enum Arg;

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

std::unique_ptr<cmdline::Command> NewUsersCmd(App& app) {
    return app.group("users", "Users management", "Users management: create accounts and tokens\"",
                     "Usage: users [create | get | update | token | password]", cmdUsers);
}

} // namespace qv::cli
