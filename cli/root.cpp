// The root command, its global options, the pre-run hook and the end of a run.
#include "cli/cli.h"
#include "cli/hints.h"
#include "pkg/defaults/defaults.h"
#include "pkg/text/text.h"
#include "qv/version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace qv::cli {

namespace {
// The groups' tables by name.
using GroupTable = std::pair<std::string_view, std::span<const CommandSpec>>;
std::span<const GroupTable> groupTables() {
    static const GroupTable tables[] = {
        {"users", cmdUsers},       {"things", cmdThings},       {"channels", cmdChannels},
        {"messages", cmdMessages}, {"provision", cmdProvision}, {"bootstrap", cmdBootstrap},
        {"auth", cmdAuth},
    };
    return tables;
}
} // namespace

const CommandSpec* findCommand(std::string_view group, std::string_view command) {
    for (const auto& [name, table] : groupTables())
        if (name == group)
            for (const CommandSpec& spec : table)
                if (spec.name == command) return &spec;
    return nullptr;
}

std::string_view groupOf(const CommandSpec* spec) {
    for (const auto& [name, table] : groupTables())
        if (spec >= table.data() && spec < table.data() + table.size()) return name;
    return {};
}

sdk::Config DefaultConfig() {
    return sdk::Config{
        .BaseURL = std::string(defaults::kBaseURL),
        .ReaderURL = std::string(defaults::kReaderURL),
        .BootstrapURL = std::string(defaults::kBootstrapURL),
        .CertsURL = "",
        .UsersPrefix = "",
        .ThingsPrefix = "",
        .HTTPAdapterPrefix = std::string(defaults::kHTTPAdapterPrefix),
        .BootstrapPrefix = std::string(defaults::kBootstrapPrefix),
        .MsgContentType = std::string(sdk::CTJSONSenML),
        .TLSVerification = true,
    };
}

namespace {

using cmdline::Flag;

// The fatal log line: local date and time, the error's text, a newline unless it ends with one.
std::string fatalLine(const Error& err) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // The stamp takes 20 characters for a four-digit year (11 for the date with its space, 9 for
    // the time with its space) and a terminating null, so 32 bytes leave room.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp + err.text();
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

// A global option that takes a text, and one that takes a count; `given` (when set) records that
// the option stood on the command line.
Flag textFlag(std::string name, char short_name, std::string help, std::string& value,
              bool* given = nullptr) {
    return Flag{.long_name = std::move(name),
                .short_name = short_name,
                .type = Flag::Type::String,
                .help = std::move(help),
                .str = &value,
                .given = given};
}

Flag countFlag(std::string name, char short_name, std::string help, std::uint64_t& value, bool& given) {
    return Flag{.long_name = std::move(name),
                .short_name = short_name,
                .type = Flag::Type::Uint,
                .help = std::move(help),
                .uint = &value,
                .given = &given};
}

} // namespace

App::App(Streams& streams, SDKFactory makeSDK)
    : config_(DefaultConfig()), streams_(streams), makeSDK_(std::move(makeSDK)), console_(streams) {
    console_.set_hinter([this](const errors::Cause& cause) {
        HintContext ctx{.config = &config_};
        if (running_ != nullptr) {
            ctx.use = running_->use;
            ctx.kinds = std::span(running_->args).first(std::min(running_->nargs, running_->args.size()));
            ctx.group = groupOf(running_);
        }
        // A saved token that the service refused: the hint names the login to renew.
        if (cause.kind == errors::Kind::Unauthorized && !tokenProfile_.empty())
            return hint({.kind = errors::Kind::SavedLoginRefused, .subject = tokenProfile_, .detail = {}},
                        ctx);
        return hint(cause, ctx);
    });
    root_ = std::make_unique<cmdline::Command>("quorvane-cli", "", "");
    root_->add(NewVersionCmd(*this));
    root_->add(NewUsersCmd(*this));
    root_->add(NewThingsCmd(*this));
    root_->add(NewChannelsCmd(*this));
    root_->add(NewMessagesCmd(*this));
    root_->add(NewProvisionCmd(*this));
    root_->add(NewBootstrapCmd(*this));
    root_->add(NewSimulateCmd(*this));
    root_->add(NewAuthCmd(*this));
    root_->add(NewCompletionCmd(*this));

    // The program's version and those of the libraries it talks through; nothing is sent.
    root_->set_version(
        [this] { return root_->name() + " " + std::string(qv::kVersion) + "\n" + http::library_versions(); });

    // The global options. "insecure" is bound to its own switch: it clears certificate verification
    // in preRun. The output format and the members it shows are checked once a command has matched
    // (preRun).
    const Flag flags[] = {
        textFlag("quorvane-url", 'm', "Quorvane host URL", config_.BaseURL, &urlGiven_),
        textFlag("users-prefix", 'u', "Quorvane users service prefix", config_.UsersPrefix),
        textFlag("things-prefix", 't', "Quorvane things service prefix", config_.ThingsPrefix),
        textFlag("http-prefix", 'a', "Quorvane http adapter prefix", config_.HTTPAdapterPrefix),
        textFlag("content-type", 'c', "Quorvane message content type", config_.MsgContentType),
        Flag{.long_name = "insecure",
             .short_name = 'i',
             .type = Flag::Type::Bool,
             .help = "Do not check for TLS cert",
             .boolean = &insecure_,
             .given = &insecureGiven_},
        countFlag("limit", 'l', "limit query parameter", options_.Limit, options_.LimitGiven),
        countFlag("offset", 'o', "offset query parameter", options_.Offset, options_.OffsetGiven),
        textFlag("format", 'F', "output format: " + formatList(), format_, &formatGiven_),
        textFlag("fields", 0, "members to show, comma-separated, dotted for nested ones (metadata.room)",
                 fields_, &fieldsGiven_),
        textFlag("name", 'n', "name query parameter", options_.Name),
        textFlag("profile", 0, "profile of saved logins to use (see auth login)", profileFlag_),
        Flag{.long_name = "no-headers",
             .type = Flag::Type::Bool,
             .help = "leave out the header row of tsv, csv and table",
             .boolean = &noHeaders_},
        Flag{.long_name = "csv-safe",
             .type = Flag::Type::Bool,
             .help = "start csv cells that a spreadsheet would run as a formula with '",
             .boolean = &csvSafe_},
    };
    for (const Flag& f : flags)
        root_->add_persistent_flag(f);
}

// The environment is read here, once the command line has matched a command; a bad value is shown
// by handle() instead of the handler's outcome, so usage lines and help never depend on it.
void App::preRun() {
    config_.TLSVerification = !insecure_;
    if (auto s = readSettings(std::getenv))
        settings_ = *s;
    else
        settingsError_ = s.error();
    config_.Limits = settings_.limits;
    if (auto f = parseOutputFormat(format_, fields_, fieldsGiven_)) {
        f->given = formatGiven_;
        f->headers = !noHeaders_;
        f->csv_safe = csvSafe_;
        console_.setFormat(std::move(*f));
    } else {
        // The error goes where the format would have sent it.
        console_.setFormat(OutputFormat{.given = formatGiven_});
        formatError_ = f.error();
    }
    // The service URLs from the environment, where set; -m wins over QUORVANE_URL.
    if (!urlGiven_ && !settings_.base_url.empty()) config_.BaseURL = settings_.base_url;
    if (!settings_.reader_url.empty()) config_.ReaderURL = settings_.reader_url;
    if (!settings_.bootstrap_url.empty()) config_.BootstrapURL = settings_.bootstrap_url;
    config_.CAFile = settings_.ca_file;
    config_.CADir = settings_.ca_dir;
    if (!settingsError_) readProfiles();
    sdk_ = makeSDK_(config_);
}

void App::readProfiles() {
    const auto env = [](const char* name) -> std::string_view {
        const char* v = std::getenv(name);
        return v == nullptr ? "" : v;
    };
    if (!profileFlag_.empty() && !config::validName(profileFlag_)) {
        profileError_ = config::badName(profileFlag_, "--profile");
        return;
    }
    profiles_.path = config::filePath(settings_.config_file, env("XDG_CONFIG_HOME"), env("HOME"));
    if (!profiles_.path.empty()) {
        auto file = config::load(profiles_.path);
        if (!file) {
            profileError_ = file.error();
            return;
        }
        profiles_.file = std::move(*file);
    }
    const std::string current = profiles_.file ? profiles_.file->Current : "";
    profiles_.name = !profileFlag_.empty()        ? profileFlag_
                     : !settings_.profile.empty() ? settings_.profile
                     : !current.empty()           ? current
                                                  : std::string(config::kDefaultProfile);
    const config::Profile* p = profiles_.profile();
    if (p == nullptr) return;
    // The profile's URLs where neither -m nor the environment sets them; one that is not a URL is
    // the file's error.
    const std::tuple<std::string_view, const std::string&, bool, std::string&> urls[] = {
        {"url", p->URL, urlGiven_ || !settings_.base_url.empty(), config_.BaseURL},
        {"reader_url", p->ReaderURL, !settings_.reader_url.empty(), config_.ReaderURL},
        {"bootstrap_url", p->BootstrapURL, !settings_.bootstrap_url.empty(), config_.BootstrapURL},
    };
    for (const auto& [key, saved, set, inForce] : urls) {
        if (saved.empty()) continue;
        if (auto ok = parseServiceURL(saved); !ok) {
            profileError_ = errors::PlainError(profiles_.path + ": profile \"" + profiles_.name +
                                               "\": key \"" + std::string(key) + "\": " + ok.error().text());
            return;
        }
        if (!set) inForce = saved;
    }
    if (!insecureGiven_ && p->Insecure.value_or(false)) config_.TLSVerification = false;
}

std::optional<std::string> App::tokenAtHand(errors::Cause& why) {
    if (!settings_.token.empty()) return settings_.token;
    if (!profiles_.file) return std::nullopt;
    const config::Profile* p = profiles_.profile();
    if (p == nullptr || p->Token.empty()) {
        why = {.kind = errors::Kind::NoLogin, .subject = profiles_.name, .detail = {}};
        return std::nullopt;
    }
    if (!savedFor(*p, config_)) {
        why = {.kind = errors::Kind::LoginElsewhere,
               .subject = p->URL.empty() ? std::string(defaults::kBaseURL) : p->URL,
               .detail = profiles_.name};
        return std::nullopt;
    }
    tokenProfile_ = profiles_.name;
    return p->Token;
}

void App::handle(Handler h, const Args& args, std::span<const Arg> kinds) {
    if (formatError_) return console_.logError(formatError_);
    if (settingsError_) return console_.logError(settingsError_);
    if (profileError_) return console_.logError(profileError_);
    auto read = readArgs(kinds, args, settings_.limits.max_body);
    if (!read) return console_.logError(read.error());
    Context ctx{*sdk_, options_, settings_, *clock_, &profiles_, &config_};
    // Printed while ctx and the arguments live: an outcome printed as it is made uses them.
    auto done = h(ctx, *read);
    if (!done) return console_.logError(done.error());
    done->print(console_);
}

std::unique_ptr<cmdline::Command> App::group(std::string_view name, std::string_view short_text,
                                             std::string_view long_text, std::string_view usage,
                                             std::span<const CommandSpec> table) {
    cmdline::Action action;
    if (!usage.empty())
        action = [this, name, usage, table](const cmdline::Command&, const Args& args) {
            console_.logUsage(usage);
            if (!args.empty()) suggestCommand(name, table, args[0]);
        };
    auto g = std::make_unique<cmdline::Command>(std::string(name), std::string(short_text),
                                                std::string(long_text), std::move(action));
    for (const CommandSpec& spec : table)
        g->add(command(spec));
    return g;
}

std::unique_ptr<cmdline::Command> App::command(const CommandSpec& spec, std::string_view short_text) {
    auto cmd = std::make_unique<cmdline::Command>(
        std::string(spec.name), std::string(short_text.empty() ? spec.use : short_text),
        std::string(spec.description), [this, &spec](const cmdline::Command&, const Args& given) {
            if (spec.flags == OwnFlags::Publish || spec.flags == OwnFlags::Simulate)
                console_.diagnosticsOnStderr();
            const std::size_t n = std::min(spec.nargs, spec.args.size());
            std::array<Arg, kMaxArgs> kinds = spec.args;
            Args args = given;
            // A user token as the last argument may be left out when one is at hand. It is
            // taken as it is: a saved "@file" names no file to read.
            // Usage lines do not depend on the environment: with a bad setting, the count is
            // the error. A file of saved logins that cannot be used is, when one was asked for.
            if (n > 0 && kinds[n - 1] == Arg::Token && args.size() + 1 == spec.nargs && !formatError_ &&
                !settingsError_) {
                if (profileError_) return handle(spec.run, args);
                errors::Cause why;
                auto token = tokenAtHand(why);
                if (!token) {
                    console_.logUsage(spec.use);
                    console_.hint(why);
                    return;
                }
                args.push_back(std::move(*token));
                kinds[n - 1] = Arg::Text;
            }
            const bool fewer = spec.lastOptional && args.size() + 1 == spec.nargs;
            if (args.size() != spec.nargs && !fewer) {
                console_.logUsage(spec.use);
                // A password after the username: none is ever taken from the command line.
                if (spec.flags == OwnFlags::Login && args.size() == spec.nargs + 1)
                    console_.hint({.kind = errors::Kind::PasswordArgument, .subject = {}, .detail = {}});
                return;
            }
            running_ = &spec;
            handle(spec.run, args, std::span(kinds).first(n));
        });
    addOwnFlags(*cmd, spec.flags);
    if (!spec.examples.empty()) {
        const std::size_t blank = spec.use.find(' ');
        cmd->set_usage_detail(blank == std::string_view::npos ? "" : std::string(spec.use.substr(blank + 1)),
                              std::string(spec.examples));
    }
    return cmd;
}

void App::addOwnFlags(cmdline::Command& cmd, OwnFlags flags) {
    using T = Flag::Type;
    if (flags == OwnFlags::Login)
        cmd.add_persistent_flag(Flag{.long_name = "password-stdin",
                                     .type = T::Bool,
                                     .help = "read the password from standard input",
                                     .boolean = &options_.PasswordStdin});
    if (flags == OwnFlags::Profiles)
        cmd.add_persistent_flag(Flag{.long_name = "all",
                                     .type = T::Bool,
                                     .help = "every profile, from the file alone (no request)",
                                     .boolean = &options_.All});
    if (flags == OwnFlags::All)
        cmd.add_persistent_flag(Flag{.long_name = "all",
                                     .type = T::Bool,
                                     .help = "fetch every page and print them as one",
                                     .boolean = &options_.All});
    if (flags != OwnFlags::Follow && flags != OwnFlags::Publish && flags != OwnFlags::Simulate) return;
    cmd.add_persistent_flag(Flag{.long_name = "count",
                                 .type = T::Uint,
                                 .help = "stop after this many messages",
                                 .uint = &options_.Count});
    cmd.add_persistent_flag(Flag{.long_name = "for",
                                 .type = T::String,
                                 .help = "stop after this long (like 30s, 5m or 1h)",
                                 .str = &options_.For});
    if (flags == OwnFlags::Publish || flags == OwnFlags::Simulate)
        cmd.add_persistent_flag(
            Flag{.long_name = "connections",
                 .type = T::Uint,
                 .help = "messages in flight at once, each on a kept-alive connection (default: "
                         "1 for publish, which keeps the order; the smaller of the devices "
                         "and 8 for simulate)",
                 .uint = &options_.Connections});
    if (flags == OwnFlags::Publish) {
        cmd.add_persistent_flag(
            Flag{.long_name = "file",
                 .type = T::String,
                 .help = "read the messages from this file, one a line, in place of standard input",
                 .str = &options_.File});
        return;
    }
    if (flags == OwnFlags::Simulate) {
        cmd.add_persistent_flag(Flag{.long_name = "rate",
                                     .type = T::String,
                                     .help = "messages a second in all, spread evenly over the devices",
                                     .str = &options_.Rate});
        cmd.add_persistent_flag(
            Flag{.long_name = "seed",
                 .type = T::Uint,
                 .help = "seed of the values' random walks, to repeat a run (default: random)",
                 .uint = &options_.Seed,
                 .given = &options_.SeedGiven});
        cmd.add_persistent_flag(Flag{.long_name = "signal",
                                     .type = T::String,
                                     .help = "a record of each pack, NAME[:UNIT[:MIN:MAX]]; repeat for more "
                                             "(default temperature:Cel:15:30)",
                                     .list = &options_.Signals});
        return;
    }
    cmd.add_persistent_flag(Flag{.long_name = "from-start",
                                 .type = T::Bool,
                                 .help = "print the stored messages first, oldest first",
                                 .boolean = &options_.FromStart});
    cmd.add_persistent_flag(Flag{.long_name = "interval",
                                 .type = T::String,
                                 .help = "time between two reads (like 500ms, 2s or 1m)",
                                 .str = &options_.Interval});
    cmd.add_persistent_flag(Flag{.long_name = "retry-for",
                                 .type = T::String,
                                 .help = "retry a failing reader for this long (0: give up at once)",
                                 .str = &options_.RetryFor});
}

// A word after a group that names none of its commands: the hint names the nearest ones.
void App::suggestCommand(std::string_view group, std::span<const CommandSpec> table,
                         const std::string& word) {
    std::vector<std::string> names;
    for (const CommandSpec& spec : table)
        names.emplace_back(spec.name);
    auto near = cmdline::suggestions(names, word);
    // A word of other tools ("list", "rm") first: what it means here.
    if (std::string meant = commandMeant(group, word); !meant.empty()) {
        std::erase(near, meant);
        near.insert(near.begin(), meant);
    }
    if (near.empty()) return;
    std::string meant;
    for (std::size_t i = 0; i < near.size(); ++i) {
        if (i > 0) meant += i + 1 == near.size() ? " or " : ", ";
        meant += std::string(group) + " " + near[i];
    }
    console_.hint({.kind = errors::Kind::UnknownCommand, .subject = std::string(group), .detail = meant});
}

int App::run(const Args& args) {
    cmdline::Output io;
    Error err =
        cmdline::execute(*root_, args, io, [this](const cmdline::Command&, const Args&) { preRun(); });
    int out_errno = io.out.empty() ? 0 : streams_.out(io.out);
    console_.flush();
    if (out_errno == 0) out_errno = console_.write_errno();
    console_.flush_err();
    if (!io.err.empty()) streams_.err(io.err);
    if (err) {
        streams_.err(fatalLine(err));
        // After the parser's lines, what to change, where the cause is known (an option's value).
        if (std::string h = hint(err.cause(), {.config = &config_}); !h.empty())
            streams_.err("hint: " + text::visible(h) + "\n");
        return 1;
    }
    // Output that did not reach standard output is a failure. A closed pipe (with SIGPIPE ignored,
    // since otherwise the signal has ended the process) is the reader's choice: nothing to report.
    if (out_errno != 0) {
        if (out_errno != EPIPE)
            streams_.err(root_->name() +
                         ": cannot write to standard output: " + errors::errno_text(out_errno) + "\n");
        return 1;
    }
    return console_.failed() ? 1 : 0;
}

} // namespace qv::cli
