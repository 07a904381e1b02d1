// The bootstrap group: a thing's bootstrap configuration, managed with a user token, and the
// device's own fetch. On the command line the credential comes last; the library takes it first.
#include "cli/cli.h"

namespace qv::cli {

namespace {

// Turns the words of a bootstrap command into one client call and prints either the result or the
// error. The table pairs each command with its handler and an argument count of two, and the group
// built from it checks that count first, which is why handlers index args[0] and args[1]
// unchecked. This handler decodes the document before it calls the client, so a bad document ends
// the command with nothing sent.
void addBootstrap(Context& ctx, const Args& args) {
    auto cfg = decodeArg<sdk::BootstrapConfig>(args[0], ctx.settings.limits.max_body);
    if (!cfg) return ctx.console.logError(cfg.error());
    auto id = ctx.sdk.AddBootstrap(args[1], *cfg);
    if (!id) return ctx.console.logError(id.error());
    ctx.console.logCreated(*id);
}

// For "view T1 TOK", args[0] is T1 and args[1] is TOK, so the call is ViewBootstrap(TOK, T1). Both
// are plain strings, so the compiler would not notice a swapped order.
void viewBootstrap(Context& ctx, const Args& args) {
    auto cfg = ctx.sdk.ViewBootstrap(args[1], args[0]);
    if (!cfg) return ctx.console.logError(cfg.error());
    ctx.console.logJSON({sdk::to_json(*cfg)});
}

void updateBootstrap(Context& ctx, const Args& args) {
    auto cfg = decodeArg<sdk::BootstrapConfig>(args[0], ctx.settings.limits.max_body);
    if (!cfg) return ctx.console.logError(cfg.error());
    // No thing id goes along with the document, so the document itself has to say which
    // configuration is meant. An Error that tests true is a failure.
    if (Error e = ctx.sdk.UpdateBootstrap(args[1], *cfg)) return ctx.console.logError(e);
    ctx.console.logOK();
}

void removeBootstrap(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.RemoveBootstrap(args[1], args[0])) return ctx.console.logError(e);
    ctx.console.logOK();
}

void fetchBootstrap(Context& ctx, const Args& args) {
    auto cfg = ctx.sdk.Bootstrap(args[1], args[0]);
    if (!cfg) return ctx.console.logError(cfg.error());
    ctx.console.logJSON({sdk::to_json(*cfg)});
}

constexpr CommandSpec kBootstrap[] = {
    {"add", "add <JSON_config> <user_auth_token>",
     "Adds new Thing Bootstrap Config to the user identified by the provided key", 2, addBootstrap},
    {"view", "view <thing_id> <user_auth_token>",
     "Returns Thing Config with given ID belonging to the user identified by the given key", 2,
     viewBootstrap},
    {"update", "update <JSON_config> <user_auth_token>", "Updates editable fields of the provided Config", 2,
     updateBootstrap},
    {"remove", "remove <thing_id> <user_auth_token>",
     "Removes Config with specified key that belongs to the user identified by the given key", 2,
     removeBootstrap},
    {"bootstrap", "bootstrap <external_id> <external_key>",
     "Returns Config to the Thing with provided external ID using external key", 2, fetchBootstrap},
};

} // namespace

// The extern declaration in cli.h gives this const external linkage. The span owns nothing; it
// views the static table above.
const std::span<const CommandSpec> cmdBootstrap = kBootstrap;

std::unique_ptr<cmdline::Command> NewBootstrapCmd(App& app) {
    return app.group("bootstrap", "Bootstrap management",
                     "Bootstrap management: create, get, update or delete Bootstrap config",
                     "bootstrap [add | view | update | remove | bootstrap]", cmdBootstrap);
}

} // namespace qv::cli
