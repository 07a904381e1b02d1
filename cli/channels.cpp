// The channels group: create, read, update and delete channels, and list the things of a channel.
#include "cli/cli.h"
#include "cli/listing.h"

#include <array>

namespace qv::cli {

namespace {

Result<Outcome> create(Context& ctx, const Args& args) {
    auto c = decodeArg<sdk::Channel>(args[0], ctx.settings.limits.max_body);
    if (!c) return fail(c.error());
    auto id = ctx.sdk.CreateChannel(*c, args[1]);
    if (!id) return fail(id.error());
    return Outcome::created(std::move(*id));
}

// Exactly "all" lists a page; anything else, "ALL" included, is a channel's identifier.
Result<Outcome> get(Context& ctx, const Args& args) {
    if (args[0] == "all" && ctx.options.All)
        return listAll(ctx, {"channels", sdk::channelShape()},
                       [&](std::uint64_t offset, std::uint64_t limit) {
                           return pageOf(ctx.sdk.Channels(args[1], offset, limit, ctx.options.Name));
                       });
    if (ctx.options.All) return fail(allNeedsAList());
    if (args[0] == "all") {
        auto page = ctx.sdk.ShowChannels(args[1], ctx.options.Offset, ctx.options.Limit, ctx.options.Name);
        if (!page) return fail(page.error());
        return Outcome::printable(std::move(*page));
    }
    auto c = ctx.sdk.ShowChannel(args[0], args[1]);
    if (!c) return fail(c.error());
    return Outcome::printable(std::move(*c));
}

// The channel to update is named by the argument's own id.
Result<Outcome> update(Context& ctx, const Args& args) {
    auto c = decodeArg<sdk::Channel>(args[0], ctx.settings.limits.max_body);
    if (!c) return fail(c.error());
    if (Error e = ctx.sdk.UpdateChannel(*c, args[1])) return fail(e);
    return Outcome::ok();
}

Result<Outcome> remove(Context& ctx, const Args& args) {
    if (Error e = ctx.sdk.DeleteChannel(args[0], args[1])) return fail(e);
    return Outcome::ok();
}

// The things connected to a channel; the name option does not apply.
Result<Outcome> connections(Context& ctx, const Args& args) {
    if (ctx.options.All)
        return listAll(ctx, {"things", sdk::thingShape()}, [&](std::uint64_t offset, std::uint64_t limit) {
            return pageOf(ctx.sdk.ThingsByChannel(args[1], args[0], offset, limit));
        });
    auto page = ctx.sdk.ShowThingsByChannel(args[1], args[0], ctx.options.Offset, ctx.options.Limit);
    if (!page) return fail(page.error());
    return Outcome::printable(std::move(*page));
}

using enum Arg;

constexpr std::array kChannels{
    CommandSpec{"create",
                "create <JSON_channel> <user_auth_token>",
                "Creates new channel and generates it's UUID",
                2,
                create,
                {Document, Token}},
    CommandSpec{"get",
                "get [all | <channel_id>] <user_auth_token>",
                "Gets list of all channels or gets channel by id",
                2,
                get,
                {IdOrAll, Token},
                OwnFlags::All},
    CommandSpec{"update",
                "update <JSON_string> <user_auth_token>",
                "Updates channel record",
                2,
                update,
                {Document, Token}},
    CommandSpec{
        "delete", "delete <channel_id> <user_auth_token>", "Delete channel by ID", 2, remove, {Text, Token}},
    CommandSpec{"connections",
                "connections <channel_id> <user_auth_token>",
                "List of Things connected to Channel",
                2,
                connections,
                {Text, Token},
                OwnFlags::All},
};

} // namespace

const std::span<const CommandSpec> cmdChannels{kChannels};

// The bracketed command list is typed by hand, so a row added to or renamed in the table needs the
// same change here.
std::unique_ptr<cmdline::Command> NewChannelsCmd(App& app) {
    return app.group("channels", "Channels management",
                     "Channels management: create, get, update or delete Channel and get list of Things "
                     "connected to Channel",
                     "channels [create | get | update | delete | connections]", cmdChannels);
}

} // namespace qv::cli
