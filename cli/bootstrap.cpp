// The bootstrap group.
#include "cli/cli.h"

namespace qv::cli {

const std::span<const CommandSpec> cmdBootstrap;

std::unique_ptr<cmdline::Command> NewBootstrapCmd(App& app) {
    return app.group("bootstrap", "Bootstrap management",
                     "Bootstrap management: create, get, update or delete Bootstrap config",
                     "bootstrap [add | view | update | remove | bootstrap]", cmdBootstrap);
}

} // namespace qv::cli
