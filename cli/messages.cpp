// The messages group: publishing and reading as a thing, with the thing's key as the credential.
#include "cli/cli.h"
#include "cli/listing.h"
#include "cli/simulate.h"

#include <array>

namespace qv::cli {

namespace {

// send <channel> <message> <thing_key>: the message goes out byte for byte, unparsed.
Result<Outcome> sendMessage(Context& ctx, const Args& args) {
    // The three indexes rely on the argument count of 3 in this command's row of kMessages.
    // args[0] still holds the channel with any subtopics joined by dots; it is passed on whole,
    // not split here.
    if (Error e = ctx.sdk.SendMessage(args[0], args[1], args[2])) return fail(e);
    return Outcome::ok();
}

// read <channel> <thing_key>: the reader's own default page, unless -o or -l asks for one (then
// both go to the reader, the other with its default).
Result<Outcome> readMessages(Context& ctx, const Args& args) {
    const Options& o = ctx.options;
    // Tested first, so with --all the branch below that looks at -o and -l is not reached. The
    // lambda captures ctx and args by reference and may therefore be called only while both are
    // alive, which is what Outcome::stream promises for output that is printed as it is made.
    if (o.All)
        return listAll(ctx, {"messages", transformers::senml::messageShape(), true},
                       [&](std::uint64_t offset, std::uint64_t limit) {
                           // The offset and limit are the ones listAll asks for on each call, not
                           // those in the options.
                           return pageOf(ctx.sdk.ReadMessagesPage(args[0], args[1], offset, limit));
                       });
    // The choice depends on whether an option was given, not on its value, so typing the default
    // value still asks for a page. With only -l 20, LimitGiven is true and the call gets o.Offset
    // at its default together with 20.
    auto page = o.OffsetGiven || o.LimitGiven ? ctx.sdk.ShowMessagesPage(args[0], args[1], o.Offset, o.Limit)
                                              : ctx.sdk.ShowMessages(args[0], args[1]);
    if (!page) return fail(page.error());
    return Outcome::printable(std::move(*page));
}

using enum Arg;

// The fields are positional: name, usage pattern, description, argument count, handler, kinds of
// the arguments, then optional extras. The count must agree with the kinds and with the highest
// index that the handler uses, since sendMessage and readMessages index args without a check of
// their own. The array's size is deduced, so a new row needs no other edit here.
constexpr std::array kMessages{
    CommandSpec{"send",
                "send <channel_id>[.<subtopic>...] <JSON_string> <thing_key>",
                "Sends message on the channel",
                3,
                sendMessage,
                {Text, Text, ThingKey}},
    CommandSpec{"read",
                "read <channel_id>[.<subtopic>...] <thing_key>",
                "Reads all channel messages",
                2,
                readMessages,
                {Text, ThingKey},
                OwnFlags::All},
    CommandSpec{
        "follow",
        "follow <channel_id>[.<subtopic>...] <thing_key>",
        "Prints channel messages as they arrive, each once and oldest first, one line of JSON each "
        "(or as -F and --fields lay them out), until --count or --for is reached or it is interrupted",
        2,
        followMessages,
        {Text, ThingKey},
        OwnFlags::Follow,
        false,
        "# every new message, one line of JSON each, the thing key read from a file\n"
        "quorvane-cli messages follow <channel_id> @thing.key\n"
        "# what the subtopic holds already, then three more messages\n"
        "quorvane-cli messages follow <channel_id>.room.temp @thing.key --from-start --count 3\n"
        "# ten minutes of messages as a table, read every 5 seconds\n"
        "quorvane-cli messages follow <channel_id> @thing.key --for 10m --interval 5s -F table"},
    CommandSpec{"publish",
                "publish <channel_id>[.<subtopic>...] <thing_key>",
                "Publishes each non-empty line of standard input (or of --file) as one message, byte for "
                "byte, as the lines arrive, until the input ends, --count, --for or an interrupt; prints a "
                "summary of what was accepted",
                2,
                publishMessages,
                {Text, Text},
                OwnFlags::Publish,
                false,
                "# a sensor's readings, one pack a line, each published as it is printed\n"
                "sensor-reader | quorvane-cli messages publish <channel_id> @thing.key\n"
                "# a file of packs on four connections (the order is then not kept)\n"
                "quorvane-cli messages publish <channel_id> @thing.key --file packs.txt --connections 4"},
};

} // namespace

// A view of kMessages, not a copy; it stays valid because the array has static storage.
const std::span<const CommandSpec> cmdMessages{kMessages};

std::unique_ptr<cmdline::Command> NewMessagesCmd(App& app) {
    // The rows reach the command tree through cmdMessages, while the texts given here describe the
    // group as a whole and do not follow from the rows.
    return app.group("messages", "Send or read messages",
                     "Send or read messages using the http-adapter and the configured database reader",
                     "messages [send | read]", cmdMessages);
}

} // namespace qv::cli
