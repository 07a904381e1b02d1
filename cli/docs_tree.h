// What the manual page and the completion scripts both read from the command tree: the parser's
// `help` command added, the options every command accepts, the word for an option's value.
#pragma once

#include "pkg/cmdline/cmdline.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qv::cli::docs {

// The parser adds its `help` command on the first run; asking for the root's help is such a run and
// has no other effect (no action, no pre-run hook).
inline void withHelpCommand(cmdline::Command& root) {
    cmdline::Output io;
    (void)cmdline::execute(root, {"--help"}, io, {});
}

// The options every command accepts: the root's persistent ones and the parser's help switch, by
// their long names.
inline std::vector<cmdline::Flag> allFlags(const cmdline::Command& root) {
    using cmdline::Flag;
    std::vector<Flag> flags = root.persistent_flags();
    flags.push_back(Flag{.long_name = "help", .short_name = 'h', .type = Flag::Type::Bool, .help = "help"});
    std::sort(flags.begin(), flags.end(),
              [](const Flag& a, const Flag& b) { return a.long_name < b.long_name; });
    return flags;
}

// The word for an option's value ("string", "uint"); empty for a switch.
inline std::string typeWord(const cmdline::Flag& f) {
    switch (f.type) {
    case cmdline::Flag::Type::String:
        return "string";
    case cmdline::Flag::Type::Uint:
        return "uint";
    case cmdline::Flag::Type::Bool:
        return "";
    }
    return "";
}

} // namespace qv::cli::docs
