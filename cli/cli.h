// The command layer: the command tree, the global options, the pre-run hook that builds the client,
// and the tables from which every group is built.
#pragma once

#include "cli/settings.h"
#include "cli/utils.h"
#include "pkg/cmdline/cmdline.h"
#include "pkg/sdk/sdk.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

using Args = cmdline::Args;

// Paging and filtering of listings, set by the global options.
struct Options {
    std::uint64_t Limit = 100;
    std::uint64_t Offset = 0;
    std::string Name;
};

// What a handler works with: the client, the console, the global options, the environment's settings.
struct Context {
    sdk::SDK& sdk;
    Console& console;
    const Options& options;
    const Settings& settings;
};

using Handler = void (*)(Context& ctx, const Args& args);

// One command of a group's table: its name, its usage pattern (also its one-line description in
// help), its description, the exact number of positional arguments, and its handler.
struct CommandSpec {
    std::string_view name;
    std::string_view use;
    std::string_view description;
    std::size_t nargs;
    Handler run;
};

// The tables of the groups, in registration order.
extern const std::span<const CommandSpec> cmdUsers;
extern const std::span<const CommandSpec> cmdThings;
extern const std::span<const CommandSpec> cmdChannels;
extern const std::span<const CommandSpec> cmdMessages;
extern const std::span<const CommandSpec> cmdProvision;
extern const std::span<const CommandSpec> cmdBootstrap;

class App;

// The group builders, in registration order.
std::unique_ptr<cmdline::Command> NewVersionCmd(App& app);
std::unique_ptr<cmdline::Command> NewUsersCmd(App& app);
std::unique_ptr<cmdline::Command> NewThingsCmd(App& app);
std::unique_ptr<cmdline::Command> NewChannelsCmd(App& app);
std::unique_ptr<cmdline::Command> NewMessagesCmd(App& app);
std::unique_ptr<cmdline::Command> NewProvisionCmd(App& app);
std::unique_ptr<cmdline::Command> NewBootstrapCmd(App& app);

// The default configuration of the command-line client.
sdk::Config DefaultConfig();

// One run of the program.
class App {
  public:
    explicit App(bool colour);

    // Parses the words after the program's name, runs at most one handler and returns the exit status.
    int run(const Args& args);

    void SetSDK(std::unique_ptr<sdk::SDK> s) { sdk_ = std::move(s); }
    Console& console() { return console_; }
    cmdline::Command& root() { return *root_; }

    // A group built from a table: each record becomes a command whose handler checks the argument
    // count (printing the usage pattern on any other count) and then runs. `usage` is the line the
    // group prints when run without a command; empty for a group without an action.
    std::unique_ptr<cmdline::Command> group(std::string_view name, std::string_view short_text,
                                            std::string_view long_text, std::string_view usage,
                                            std::span<const CommandSpec> table);
    // Runs a handler with the process's client.
    void handle(Handler h, const Args& args);

  private:
    void preRun();

    sdk::Config config_;
    Options options_;
    Settings settings_;
    Error settingsError_; // a bad environment value: printed in place of running a handler
    Console console_;
    std::unique_ptr<sdk::SDK> sdk_;
    bool insecure_ = false;
    std::unique_ptr<cmdline::Command> root_;
};

// The JSON document that a command-line argument stands for: "-" reads it from standard input and
// "@PATH" from the file PATH; any other argument is the document itself. Neither form is valid JSON,
// so no document typed on the line changes meaning. A file or input that cannot be read is an error
// naming it, returned before anything is sent; so is one larger than `cap` bytes (0: no cap).
Result<std::string> argDocument(std::string_view arg, std::uint64_t cap);

// The JSON argument parsed (after argDocument), for handlers that take a value of their own shape.
Result<json::value> parseArg(std::string_view arg, std::uint64_t cap);

// Decodes a JSON command-line argument (see argDocument) into a fresh record.
template <class T> Result<T> decodeArg(std::string_view arg, std::uint64_t cap) {
    auto v = parseArg(arg, cap);
    if (!v) return fail(v.error());
    T out{};
    if (Error e = from_json(*v, out)) return fail(e);
    return out;
}

} // namespace qv::cli
