// The things group.
#include "cli/cli.h"

namespace qv::cli {

const std::span<const CommandSpec> cmdThings;

std::unique_ptr<cmdline::Command> NewThingsCmd(App& app) {
    return app.group("things", "Things management",
                     "Things management: create, get, update or delete Thing, connect or disconnect Thing "
                     "from Channel and get the list of Channels connected to Thing",
                     "things [create | get | update | delete | connect | disconnect | connections]",
                     cmdThings);
}

} // namespace qv::cli
