// The users group.
#include "cli/cli.h"

namespace qv::cli {

const std::span<const CommandSpec> cmdUsers;

std::unique_ptr<cmdline::Command> NewUsersCmd(App& app) {
    return app.group("users", "Users management", "Users management: create accounts and tokens\"",
                     "Usage: users [create | get | update | token | password]", cmdUsers);
}

} // namespace qv::cli
