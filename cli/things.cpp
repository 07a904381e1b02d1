// The things group: create, read, update and delete things, connect and disconnect them, and list
// the channels of a thing.
#include "cli/cli.h"
#include "cli/listing.h"

#include <array>

namespace qv::cli {

namespace {

Result<Outcome> create(Context& ctx, const Args& args) {
    auto t = decodeArg<sdk::Thing>(args[0], ctx.settings.limits.max_body);
    if (!t) return fail(t.error());
    auto id = ctx.sdk.CreateThing(*t, args[1]);
    if (!id) return fail(id.error());
    return Outcome::created(std::move(*id));
}

// Exactly "all" lists a page; anything else, "All" included, is a thing's identifier.
Result<Outcome> get(Context& ctx, const Args& args) {
    if (args[0] == "all" && ctx.options.All)
        return listAll(ctx, {"things", sdk::thingShape()}, [&](std::uint64_t offset, std::uint64_t limit) {
            return pageOf(ctx.sdk.Things(args[1], offset, limit, ctx.options.Name));
        });
    if (ctx.options.All) return fail(allNeedsAList());
    if (args[0] == "all") {
        auto page = ctx.sdk.ShowThings(args[1], ctx.options.Offset, ctx.options.Limit, ctx.options.Name);
        if (!page) return fail(page.error());
        return Outcome::printable(std::move(*page));
    }
    auto t = ctx.sdk.ShowThing(args[0], args[1]);
    if (!t) return fail(t.error());
    return Outcome::printable(std::move(*t));
}

Result<Outcome> remove(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.DeleteThing(args[0], args[1])) return fail(e);
    return Outcome::ok();
}

// The thing to update is named by the argument's own id.
Result<Outcome> update(Context& ctx, const Args& args) {
    auto t = decodeArg<sdk::Thing>(args[0], ctx.settings.limits.max_body);
    if (!t) return fail(t.error());
    if (Error e = ctx.sdk.UpdateThing(*t, args[1])) return fail(e);
    return Outcome::ok();
}

// A not-found of a thing and a channel (args[0], args[1]): when the "channel" is a thing, the two
// were given the other way round, and the hint says so. That takes one request more, made only
// after the not-found, to the same service with the same token; its own outcome is not shown.
Error knownOrder(Context& ctx, const Args& args, Error e) {
    if (sdk::refusalStatus(e) != 404) return e;
    if (!ctx.sdk.Thing(args[1], args[2])) return e;
    return e.with_cause({.kind = errors::Kind::SwappedArguments, .subject = {}, .detail = {}});
}

Result<Outcome> connect(Context& ctx, const Args& args) {
    const sdk::ConnectionIDs ids{.ChannelIDs = std::vector{args[1]}, .ThingIDs = std::vector{args[0]}};
    if (Error e = ctx.sdk.Connect(ids, args[2])) return fail(knownOrder(ctx, args, e));
    return Outcome::ok();
}

Result<Outcome> disconnect(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.DisconnectThing(args[0], args[1], args[2])) return fail(knownOrder(ctx, args, e));
    return Outcome::ok();
}

// The channels connected to a thing; the name option does not apply.
Result<Outcome> connections(Context& ctx, const Args& args) {
    if (ctx.options.All)
        return listAll(ctx, {"channels", sdk::channelShape()},
                       [&](std::uint64_t offset, std::uint64_t limit) {
                           return pageOf(ctx.sdk.ChannelsByThing(args[1], args[0], offset, limit));
                       });
    auto page = ctx.sdk.ShowChannelsByThing(args[1], args[0], ctx.options.Offset, ctx.options.Limit);
    if (!page) return fail(page.error());
    return Outcome::printable(std::move(*page));
}

using enum Arg;

constexpr std::array kThings{
    CommandSpec{"create",
                "create <JSON_thing> <user_auth_token>",
                "Create new thing, generate his UUID and store it",
                2,
                create,
                {Document, Token}},
    CommandSpec{"get",
                "get [all | <thing_id>] <user_auth_token>",
                "Get all things or thing by id",
                2,
                get,
                {IdOrAll, Token},
                OwnFlags::All},
    CommandSpec{"delete",
                "delete <thing_id> <user_auth_token>",
                "Removes thing from database",
                2,
                remove,
                {Text, Token}},
    CommandSpec{"update",
                "update <JSON_string> <user_auth_token>",
                "Update thing record",
                2,
                update,
                {Document, Token}},
    CommandSpec{"connect",
                "connect <thing_id> <channel_id> <user_auth_token>",
                "Connect thing to the channel",
                3,
                connect,
                {Text, Text, Token}},
    CommandSpec{"disconnect",
                "disconnect <thing_id> <channel_id> <user_auth_token>",
                "Disconnect thing to the channel",
                3,
                disconnect,
                {Text, Text, Token}},
    CommandSpec{"connections",
                "connections <thing_id> <user_auth_token>",
                "List of Channels connected to Thing",
                2,
                connections,
                {Text, Token},
                OwnFlags::All},
};

} // namespace

// A view of kThings, not a copy; the array has static storage, so the view holds for the whole
// run.
const std::span<const CommandSpec> cmdThings{kThings};

// The usage text spells out the command words by hand, so a new row in kThings needs its word
// added here too.
std::unique_ptr<cmdline::Command> NewThingsCmd(App& app) {
    return app.group("things", "Things management",
                     "Things management: create, get, update or delete Thing, connect or disconnect Thing "
                     "from Channel and get the list of Channels connected to Thing",
                     "things [create | get | update | delete | connect | disconnect | connections]",
                     cmdThings);
}

} // namespace qv::cli
