// The messages group.
#include "cli/cli.h"

namespace qv::cli {

const std::span<const CommandSpec> cmdMessages;

std::unique_ptr<cmdline::Command> NewMessagesCmd(App& app) {
    return app.group("messages", "Send or read messages",
                     "Send or read messages using the http-adapter and the configured database reader",
                     "messages [send | read]", cmdMessages);
}

} // namespace qv::cli
