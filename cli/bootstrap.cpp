// The bootstrap group: a thing's bootstrap configuration, managed with a user token, and the
// device's own fetch. On the command line the credential comes last; the library takes it first.
#include "cli/cli.h"

namespace qv::cli {

namespace {

// A document that does not decode ends the command before any request is made. The body limit from
// the settings caps its size.
Result<Outcome> addBootstrap(Context& ctx, const Args& args) {
    auto cfg = decodeArg<sdk::BootstrapConfig>(args[0], ctx.settings.limits.max_body);
    if (!cfg) return fail(cfg.error());
    auto id = ctx.sdk.AddBootstrap(args[1], *cfg);
    if (!id) return fail(id.error());
    return Outcome::created(std::move(*id));
}

Result<Outcome> viewBootstrap(Context& ctx, const Args& args) {
    auto cfg = ctx.sdk.ViewBootstrap(args[1], args[0]);
    if (!cfg) return fail(cfg.error());
    // The output is encoded again from the decoded configuration, so it shows what the library's
    // type holds rather than the service's own text.
    return Outcome::documents({sdk::to_json(*cfg)});
}

// No thing id is passed beside the document, so the configuration itself has to tell which thing
// is meant.
Result<Outcome> updateBootstrap(Context& ctx, const Args& args) {
    auto cfg = decodeArg<sdk::BootstrapConfig>(args[0], ctx.settings.limits.max_body);
    if (!cfg) return fail(cfg.error());
    if (Error e = ctx.sdk.UpdateBootstrap(args[1], *cfg)) return fail(e);
    return Outcome::ok();
}

Result<Outcome> removeBootstrap(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.RemoveBootstrap(args[1], args[0])) return fail(e);
    return Outcome::ok();
}

// The credential here is the device's external key, not a user token, and the id is the external
// one.
Result<Outcome> fetchBootstrap(Context& ctx, const Args& args) {
    auto cfg = ctx.sdk.Bootstrap(args[1], args[0]);
    if (!cfg) return fail(cfg.error());
    return Outcome::documents({sdk::to_json(*cfg)});
}

using enum Arg;

// The kinds follow the order typed. Through them readArgs knows that a Token or ExternalKey may be
// "-" or "@PATH", while a thing id of kind Text is taken literally. A Document and a Token cannot
// both be "-", as standard input serves one argument.
constexpr CommandSpec kBootstrap[] = {
    {"add",
     "add <JSON_config> <user_auth_token>",
     "Adds new Thing Bootstrap Config to the user identified by the provided key",
     2,
     addBootstrap,
     {Document, Token}},
    {"view",
     "view <thing_id> <user_auth_token>",
     "Returns Thing Config with given ID belonging to the user identified by the given key",
     2,
     viewBootstrap,
     {Text, Token}},
    {"update",
     "update <JSON_config> <user_auth_token>",
     "Updates editable fields of the provided Config",
     2,
     updateBootstrap,
     {Document, Token}},
    {"remove",
     "remove <thing_id> <user_auth_token>",
     "Removes Config with specified key that belongs to the user identified by the given key",
     2,
     removeBootstrap,
     {Text, Token}},
    {"bootstrap",
     "bootstrap <external_id> <external_key>",
     "Returns Config to the Thing with provided external ID using external key",
     2,
     fetchBootstrap,
     {Text, ExternalKey}},
};

} // namespace

const std::span<const CommandSpec> cmdBootstrap = kBootstrap;

// The names in the usage line are written by hand and have to follow the rows of kBootstrap.
std::unique_ptr<cmdline::Command> NewBootstrapCmd(App& app) {
    return app.group("bootstrap", "Bootstrap management",
                     "Bootstrap management: create, get, update or delete Bootstrap config",
                     "bootstrap [add | view | update | remove | bootstrap]", cmdBootstrap);
}

} // namespace qv::cli
