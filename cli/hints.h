// Hints: after an error line whose cause is known, one line on standard error that says what to
// change ("hint: ..."). Every hint comes from one table, in hints.cpp.
#pragma once

#include "cli/cli.h"
#include "pkg/errors/errors.h"

#include <span>
#include <string>
#include <string_view>

namespace qv::cli {

// What a hint may name besides the cause: the service URLs in use and the command that ran.
struct HintContext {
    const sdk::Config* config = nullptr; // as the options and the environment left it
    std::string_view use;                // the usage pattern of the command ("" when none ran)
    std::span<const Arg> kinds;          // the kinds of its arguments
    std::string_view group;              // the group of the command ("" when none ran)
};

// The hint for the cause, without "hint: " (empty when none applies); the console escapes it like
// every line. It names no secret: URLs are shown as scheme, host and port only, and no argument's
// value is repeated.
std::string hint(const errors::Cause& cause, const HintContext& ctx);

// The command of the group that a word of other tools means ("list": "get all", "rm": "delete"),
// when the group has it; "" otherwise.
std::string commandMeant(std::string_view group, std::string_view word);

} // namespace qv::cli
