// The command layer: the command tree, the global options, the pre-run hook that builds the client,
// and the tables from which every group is built.
#pragma once

#include "cli/console.h"
#include "cli/follow.h"
#include "cli/outcome.h"
#include "cli/settings.h"
#include "pkg/cmdline/cmdline.h"
#include "pkg/config/config.h"
#include "pkg/sdk/sdk.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

using Args = cmdline::Args;

// The values of the options, set by the command line: paging and filtering of listings (global
// options), then the options that only some commands have (see OwnFlags).
struct Options {
    std::uint64_t Limit = 100;
    std::uint64_t Offset = 0;
    std::string Name;
    // -l and -o stand on the command line (a value equal to the default included).
    bool LimitGiven = false;
    bool OffsetGiven = false;
    // The options of the listings and of `messages follow` (see OwnFlags).
    bool All = false;
    std::string Interval = "1s";
    std::uint64_t Count = 0;
    std::string For;
    bool FromStart = false;
    std::string RetryFor = "30s";
    // `auth login --password-stdin`: the password comes from standard input.
    bool PasswordStdin = false;
    // `messages publish` and `simulate`.
    std::string File;
    std::uint64_t Connections = 0; // 0: the command's default
    std::string Rate = "10";
    std::uint64_t Seed = 0;
    bool SeedGiven = false;
    std::vector<std::string> Signals;
};

// The options a command has of its own, besides -h: --all on the listings; --interval, --count,
// --for, --from-start and --retry-for on `messages follow`; --password-stdin on `auth login`; --all
// (every profile) on `auth status`; --file, --connections, --count and --for on `messages publish`;
// --signal, --rate, --count, --for, --connections and --seed on `simulate`. The last two print
// their errors on standard error, as their standard output is their summary.
enum class OwnFlags : unsigned char { None, All, Follow, Login, Profiles, Publish, Simulate };

// The saved logins as a run sees them, read once the command line has matched a command.
struct Profiles {
    std::string path;                 // the file (empty: no place for it is known)
    std::string name;                 // the profile in use
    std::optional<config::File> file; // as it was read (nullopt: there is none)

    // The profile in use as the file holds it (nullptr: the file has no such profile).
    const config::Profile* profile() const { return file ? file->find(name) : nullptr; }
};

// Whether the URLs in force are those a saved login was made with (a URL the profile leaves out
// counts as the built-in one): only then does its token go with a request.
bool savedFor(const config::Profile& p, const sdk::Config& config);

// What a handler works with: the client, the global options, the environment's settings, the clock,
// the saved logins and the configuration in force (the URLs the client was built with).
struct Context {
    sdk::SDK& sdk;
    const Options& options;
    const Settings& settings;
    Clock& clock;
    const Profiles* profiles = nullptr;
    const sdk::Config* config = nullptr;
};

// A command's handler: makes its library calls and returns what the command prints (or the error
// it prints), for the runner to print.
using Handler = Result<Outcome> (*)(Context& ctx, const Args& args);

// What a positional argument is: how it is read before the handler sees it, and what the shell
// completion offers for it.
enum class Arg : unsigned char {
    Text,     // taken as it is
    IdOrAll,  // an identifier, or "all" for the whole list
    Document, // a JSON document; "-" and "@PATH" are read by the handler (argDocument)
    File,     // the name of a provisioning file
    // Secrets: "-" and "@PATH" are read before the handler runs (argSecret), so that a secret need
    // not stand on the command line, where the process list and the shell's history keep it.
    Token,       // a user's access token
    ThingKey,    // a thing's key
    ExternalKey, // the external key of a bootstrap configuration
    Profile,     // the name of a profile of saved logins
};

// The most positional arguments a command's table can describe the kinds of.
inline constexpr std::size_t kMaxArgs = 8;

// One command of a group's table: its name, its usage pattern (also its one-line description in
// help), its description, the exact number of positional arguments, its handler, and what each
// argument is.
struct CommandSpec {
    std::string_view name;
    std::string_view use;
    std::string_view description;
    std::size_t nargs;
    Handler run;
    std::array<Arg, kMaxArgs> args{};
    OwnFlags flags = OwnFlags::None;
    // The last argument may be left out (`auth login [<username>]`).
    bool lastOptional = false;
    // Command lines that show the command at work, one a line ("# ..." says what the next one
    // does): a command that has them shows its arguments on its help's Usage line and an Examples
    // section after it. The commands of the documented tables have none, so their help stays.
    std::string_view examples = {};
};

// The tables of the groups, in registration order.
extern const std::span<const CommandSpec> cmdUsers;
extern const std::span<const CommandSpec> cmdThings;
extern const std::span<const CommandSpec> cmdChannels;
extern const std::span<const CommandSpec> cmdMessages;
extern const std::span<const CommandSpec> cmdProvision;
extern const std::span<const CommandSpec> cmdBootstrap;
extern const std::span<const CommandSpec> cmdAuth;

// The command of a group's table ("things", "get"), or nullptr.
const CommandSpec* findCommand(std::string_view group, std::string_view command);
// The group whose table holds the command ("" for none).
std::string_view groupOf(const CommandSpec* spec);

class App;

// The group builders, in registration order.
std::unique_ptr<cmdline::Command> NewVersionCmd(App& app);
std::unique_ptr<cmdline::Command> NewUsersCmd(App& app);
std::unique_ptr<cmdline::Command> NewThingsCmd(App& app);
std::unique_ptr<cmdline::Command> NewChannelsCmd(App& app);
std::unique_ptr<cmdline::Command> NewMessagesCmd(App& app);
std::unique_ptr<cmdline::Command> NewProvisionCmd(App& app);
std::unique_ptr<cmdline::Command> NewBootstrapCmd(App& app);
std::unique_ptr<cmdline::Command> NewSimulateCmd(App& app);
std::unique_ptr<cmdline::Command> NewAuthCmd(App& app);
// `completion bash|zsh|fish`: prints the shell's completion script (completion.cpp).
std::unique_ptr<cmdline::Command> NewCompletionCmd(App& app);

// The default configuration of the command-line client.
sdk::Config DefaultConfig();

// Builds the client from the configuration that the options and the environment made. main()
// passes sdk::NewSDK; a test passes a fake, or the real client pointed at its own server.
using SDKFactory = std::function<std::unique_ptr<sdk::SDK>(const sdk::Config&)>;

// One run of the program.
class App {
  public:
    // All output goes to `streams`, which outlive the App; the client is built by `makeSDK` once
    // the command line has matched a command, before its handler runs.
    App(Streams& streams, SDKFactory makeSDK);

    // Parses the words after the program's name, runs at most one handler and returns the exit status.
    int run(const Args& args);

    Console& console() { return console_; }
    // The clock of the loops that poll (the system's unless a test sets its own).
    void setClock(Clock& clock) { clock_ = &clock; }
    cmdline::Command& root() { return *root_; }

    // A group built from a table: each record becomes a command whose handler checks the argument
    // count (printing the usage pattern on any other count) and then runs. `usage` is the line the
    // group prints when run without a command; empty for a group without an action.
    std::unique_ptr<cmdline::Command> group(std::string_view name, std::string_view short_text,
                                            std::string_view long_text, std::string_view usage,
                                            std::span<const CommandSpec> table);
    // One command of a table as the group builds it (also a command of the root, like simulate,
    // which lists it by `short_text` in place of its usage pattern).
    std::unique_ptr<cmdline::Command> command(const CommandSpec& spec, std::string_view short_text = {});
    // Runs a handler with the process's client, after reading the arguments of these kinds that
    // stand for a file or standard input (readArgs), and prints its outcome: the one place where a
    // command's outcome reaches the console.
    void handle(Handler h, const Args& args, std::span<const Arg> kinds = {});

  private:
    void preRun();
    // The saved logins: the file read, the profile chosen, its URLs and -i applied where neither
    // the command line nor the environment sets them.
    void readProfiles();
    // The token of a command that leaves it out: QUORVANE_TOKEN, else the saved login of the
    // profile while the URLs in force are those saved with it. Without one, the cause of the hint
    // (kind None: no hint, as when there is no file at all).
    std::optional<std::string> tokenAtHand(errors::Cause& why);
    void addOwnFlags(cmdline::Command& cmd, OwnFlags flags);
    void suggestCommand(std::string_view group, std::span<const CommandSpec> table, const std::string& word);

    sdk::Config config_;
    Options options_;
    Settings settings_;
    Streams& streams_;
    SDKFactory makeSDK_;
    Error settingsError_; // a bad environment value: printed in place of running a handler
    std::string format_ = std::string(formatNames().front()); // -F
    std::string fields_;                                      // --fields
    bool fieldsGiven_ = false;
    bool formatGiven_ = false; // -F stood on the command line
    bool noHeaders_ = false;   // --no-headers
    bool csvSafe_ = false;     // --csv-safe
    Error formatError_;        // a bad -F or --fields: printed in place of running a handler
    Console console_;
    std::unique_ptr<sdk::SDK> sdk_;
    Clock* clock_ = &systemClock();
    bool insecure_ = false;
    bool insecureGiven_ = false; // -i stood on the command line: it wins over the profile
    bool urlGiven_ = false;      // -m was given: it wins over QUORVANE_URL
    std::string profileFlag_;    // --profile
    Profiles profiles_;
    Error profileError_;       // a file that cannot be used: printed in place of running a handler
    std::string tokenProfile_; // the profile whose saved token the command carries, for the hints
    const CommandSpec* running_ = nullptr; // the command of a group's table that runs, for hints
    std::unique_ptr<cmdline::Command> root_;
};

// The text an argument stands for: "-" reads standard input (with a prompt naming `noun` on a
// terminal), "@PATH" the file PATH, at most `cap` bytes (0: no cap); any other argument is itself.
Result<std::string> argInput(std::string_view arg, std::string_view noun, std::uint64_t cap);

// The JSON document that a command-line argument stands for: "-" reads it from standard input and
// "@PATH" from the file PATH; any other argument is the document itself. Neither form is valid JSON,
// so no document typed on the line changes meaning. A file or input that cannot be read is an error
// naming it, returned before anything is sent; so is one larger than `cap` bytes (0: no cap).
Result<std::string> argDocument(std::string_view arg, std::uint64_t cap);

// A token or key given as an argument: "-" reads it from standard input and "@PATH" from the file
// PATH, with one trailing LF or CRLF removed; any other argument is the value itself. A value read
// that is empty, and a file or input that cannot be read, are errors naming `what` ("token").
Result<std::string> argSecret(std::string_view arg, std::string_view what, std::uint64_t cap);

// One line typed on the terminal that standard input is, after `prompt` on standard error, without
// its line end; `hidden`: not shown as it is typed (a signal meanwhile gives the echo back).
Result<std::string> promptLine(std::string_view prompt, bool hidden, std::uint64_t cap);

// The arguments as the handler of a command with these argument kinds takes them: secrets read
// (argSecret). Standard input holds one value, so at most one argument that reads it may be "-".
Result<Args> readArgs(std::span<const Arg> kinds, const Args& args, std::uint64_t cap);

// The JSON argument (after argDocument) checked, for handlers that take a value of their own shape;
// a text that is no JSON is an error known as one of the argument.
Result<json::Body> parseArg(std::string_view arg, std::uint64_t cap);

// Decodes a JSON command-line argument (see argDocument) into a fresh record.
template <class T> Result<T> decodeArg(std::string_view arg, std::uint64_t cap) {
    auto body = parseArg(arg, cap);
    if (!body) return fail(body.error());
    json::Decoder d(*body);
    T out{};
    if (Error e = from_json(d, d.root(), out)) {
        // A list where one record goes: known, so that the hint can name what takes many.
        const std::string_view text = body->text();
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && text[first] == '[')
            e = e.with_cause({.kind = errors::Kind::ArrayForOne, .subject = {}, .detail = {}});
        return fail(e);
    }
    return out;
}

} // namespace qv::cli
