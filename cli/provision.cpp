// The provision group.
#include "cli/cli.h"

namespace qv::cli {

const std::span<const CommandSpec> cmdProvision;

std::unique_ptr<cmdline::Command> NewProvisionCmd(App& app) {
    return app.group(
        "provision", "Provision things and channels from a config file",
        "Provision things and channels: use json or csv file to bulk provision things and channels", "",
        cmdProvision);
}

} // namespace qv::cli
