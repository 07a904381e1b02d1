// The manual page and the shell completion scripts (bash, zsh, fish), made from the program's own command
// tree and option table, so that they say exactly what the program accepts: the page in manpage.cpp,
// the scripts in completion.cpp.
#pragma once

#include "pkg/cmdline/cmdline.h"

#include <string>
#include <string_view>

namespace qv::cli {

// Each takes the root of the command tree (as App builds it) and adds the parser's built-in `help`
// command to it when it is not there yet, so that it is documented and completed like the others.
std::string manPage(cmdline::Command& root, std::string_view version);
std::string bashCompletion(cmdline::Command& root);
std::string zshCompletion(cmdline::Command& root);
std::string fishCompletion(cmdline::Command& root);

} // namespace qv::cli
