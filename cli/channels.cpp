// The channels group.
#include "cli/cli.h"

namespace qv::cli {

const std::span<const CommandSpec> cmdChannels;

std::unique_ptr<cmdline::Command> NewChannelsCmd(App& app) {
    return app.group("channels", "Channels management",
                     "Channels management: create, get, update or delete Channel and get list of Things "
                     "connected to Channel",
                     "channels [create | get | update | delete | connections]", cmdChannels);
}

} // namespace qv::cli
