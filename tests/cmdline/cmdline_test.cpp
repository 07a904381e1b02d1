/*
 * Pins the command-line library to exact text and call order: which command a list of words
 * selects, what options and positional arguments it gets, and what is printed for help, wrong
 * options and unknown commands. Tree builds the program's commands and options from kGroups, with
 * actions and a hook that do nothing but log their call. A test passes words to Tree::run, then
 * compares the error, the two output texts, the log and the bound values. Cases that differ in
 * their words are rows of tables, run on a fresh Tree per row. The tables and help texts are built
 * at start-up from one another, so their order of definition matters.
 */
#include "pkg/cmdline/cmdline.h"
#include "tests/support/app.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qv::cmdline {
namespace {

// The option values the program binds, with its defaults.
struct Values {
    // These initial values are also what the help prints as (default ...), so a change here must
    // be matched in kGlobalLines and kRootHelp. The empty strings are printed without a default.
    std::string url = "http://localhost", users, things, http = "http", content = "application/senml+json",
                name;
    // ParseRow repeats the limit of 100 for lines that do not set it. An offset of 0 shows no
    // default in the help, as with an empty string.
    std::uint64_t limit = 100, offset = 0;
    bool insecure = false;
};

// One command directly below the root, with its subcommands. The short text is its line in the
// root's command list, the long text the head of its own help.
struct GroupRow {
    const char* name;
    const char* short_text;
    const char* long_text;
    // False leaves the group without an action: naming it prints its help, and its usage drops the
    // "[flags]" line, as kProvisionHelp shows.
    bool runnable;
    std::vector<const char*> commands; // each gets short text "<name> <id> <token>" and long "Does <name>."
};

// Neither the groups nor the subcommands of things are in alphabetical order here, while the
// expected help lists them sorted. The long text of users ends in a quote and that of things in a
// newline; the newline does not add an empty line to kThingsHelp.
const std::vector<GroupRow> kGroups = {
    {"version",
     "Quorvane services version",
     "Quorvane services version: get version of Quorvane Things Service",
     true,
     {}},
    {"users", "Users management", "Users management: create accounts and tokens\"", true, {"create", "get"}},
    {"things",
     "Things management",
     "Things management: create, get, update or delete Thing\n",
     true,
     {"get", "create", "connections"}},
    {"channels", "Channels management", "Channels management", true, {"get"}},
    {"messages", "Send or read messages", "Send or read messages", true, {"send"}},
    {"provision",
     "Provision things and channels from a config file",
     "Provision things and channels",
     false,
     {"test"}},
    {"bootstrap", "Bootstrap management", "Bootstrap management", true, {"add"}},
};

// Gives the words with commas between them, for the log and for row names. An empty word inside
// the list stays visible as two commas: {"-n", "", "users"} becomes "-n,,users". An empty list
// gives an empty string.
std::string joined(const Args& a) {
    std::string s;
    for (const auto& w : a)
        s += (s.empty() ? "" : ",") + w;
    return s;
}

// The program's tree built from the table above; every action and the pre-run hook log their call.
struct Tree {
    // The options in root hold the addresses of these fields and the actions hold this, so a Tree
    // has to stay where it was built for as long as it is used.
    Values v;
    // Log lines in the order of the calls, such as "pre quorvane-cli version []" followed by "run
    // quorvane-cli version []".
    std::vector<std::string> calls;
    // The root has no texts and no action. That is why kRootHelp starts right at "Usage:" and why
    // a line that names no command ends in help.
    std::unique_ptr<Command> root = std::make_unique<Command>("quorvane-cli", "", "");

    Tree() {
        // One action serves all the commands, since it learns from its arguments which command was
        // matched and what positional words were left: "run quorvane-cli things get [all,T]".
        auto act = [this](const Command& c, const Args& a) {
            calls.push_back("run " + c.path() + " [" + joined(a) + "]");
        };
        for (const auto& g : kGroups) {
            // Both branches are spelled as Action because the lambda and an empty Action are
            // different types. The returned reference is what the subcommands are added to.
            auto& group = root->add(std::make_unique<Command>(g.name, g.short_text, g.long_text,
                                                              g.runnable ? Action(act) : Action()));
            // The short text repeats the name, so in kThingsHelp the line for get reads "get" in
            // the name column and then "get <id> <token>".
            for (const char* c : g.commands)
                group.add(std::make_unique<Command>(c, std::string(c) + " <id> <token>",
                                                    std::string("Does ") + c + ".", act));
        }
        // The type and the pointer field must agree: String goes with str, Uint with uint, Bool
        // with boolean. These two helpers keep the pairs together.
        const auto text = [](const char* l, char c, const char* h, std::string* p) {
            return Flag{.long_name = l, .short_name = c, .type = Flag::Type::String, .help = h, .str = p};
        };
        const auto number = [](const char* l, char c, const char* h, std::uint64_t* p) {
            return Flag{.long_name = l, .short_name = c, .type = Flag::Type::Uint, .help = h, .uint = p};
        };
        // The help sorts the options by long name, not in this order, and places the built-in
        // --help among them.
        const std::vector<Flag> flags = {
            text("quorvane-url", 'm', "Quorvane host URL", &v.url),
            text("users-prefix", 'u', "Quorvane users service prefix", &v.users),
            text("things-prefix", 't', "Quorvane things service prefix", &v.things),
            text("http-prefix", 'a', "Quorvane http adapter prefix", &v.http),
            text("content-type", 'c', "Quorvane message content type", &v.content),
            Flag{.long_name = "insecure",
                 .short_name = 'i',
                 .type = Flag::Type::Bool,
                 .help = "Do not check for TLS cert",
                 .boolean = &v.insecure},
            number("limit", 'l', "limit query parameter", &v.limit),
            number("offset", 'o', "offset query parameter", &v.offset),
            text("name", 'n', "name query parameter", &v.name),
        };
        // Persistent options are accepted before and after the command words, so "-l 10 things
        // get" and "things get -l 10" set the same limit. Help shows them under Flags for the root
        // and under Global Flags below it.
        for (const auto& f : flags)
            root->add_persistent_flag(f);
    }

    // What one run leaves behind: the error, which tests as false on success, and the texts for
    // standard output and error output.
    struct Run {
        Error err;
        std::string out, err_text;
    };
    // Runs the words against the tree with a hook that logs "pre" lines into the same list as the
    // actions, so the log shows which came first. The output is new for each call, but nothing
    // here resets calls or v; a test that runs twice on one Tree sees the log of both.
    Run run(const Args& args) {
        Output io;
        Error e = execute(*root, args, io, [this](const Command& c, const Args& a) {
            calls.push_back("pre " + c.path() + " [" + joined(a) + "]");
        });
        return {e, io.out, io.err};
    }
};

// The option lines shared by the help of the commands below the root. It has to stay above the
// texts that append it: objects at namespace scope are initialised in order of definition, and a
// text placed higher would read a string not yet constructed.
const std::string kGlobalLines =
    R"(  -c, --content-type string    Quorvane message content type (default "application/senml+json")
  -a, --http-prefix string     Quorvane http adapter prefix (default "http")
  -i, --insecure               Do not check for TLS cert
  -l, --limit uint             limit query parameter (default 100)
  -n, --name string            name query parameter
  -o, --offset uint            offset query parameter
  -m, --quorvane-url string    Quorvane host URL (default "http://localhost")
  -t, --things-prefix string   Quorvane things service prefix
  -u, --users-prefix string    Quorvane users service prefix
)";

// The root's options are its own, so they stand under Flags with -h sorted in among them. That is
// why the lines are written out here instead of taken from kGlobalLines. The list of commands
// includes help, which kGroups does not contain.
const std::string kRootHelp = R"(Usage:
  quorvane-cli [command]

Available Commands:
  bootstrap   Bootstrap management
  channels    Channels management
  help        Help about any command
  messages    Send or read messages
  provision   Provision things and channels from a config file
  things      Things management
  users       Users management
  version     Quorvane services version

Flags:
  -c, --content-type string    Quorvane message content type (default "application/senml+json")
  -h, --help                   help for quorvane-cli
  -a, --http-prefix string     Quorvane http adapter prefix (default "http")
  -i, --insecure               Do not check for TLS cert
  -l, --limit uint             limit query parameter (default 100)
  -n, --name string            name query parameter
  -o, --offset uint            offset query parameter
  -m, --quorvane-url string    Quorvane host URL (default "http://localhost")
  -t, --things-prefix string   Quorvane things service prefix
  -u, --users-prefix string    Quorvane users service prefix

Use "quorvane-cli [command] --help" for more information about a command.
)";

// A group that has both an action and subcommands gets two usage lines, one ending in [flags] and
// one in [command], and the closing hint.
const std::string kThingsHelp = R"(Things management: create, get, update or delete Thing

Usage:
  quorvane-cli things [flags]
  quorvane-cli things [command]

Available Commands:
  connections connections <id> <token>
  create      create <id> <token>
  get         get <id> <token>

Flags:
  -h, --help   help for things

Global Flags:
)" + kGlobalLines + R"(
Use "quorvane-cli things [command] --help" for more information about a command.
)";

// A command without subcommands has one usage line, no command list and no closing hint.
const std::string kGetUsage = R"(Usage:
  quorvane-cli things get [flags]

Flags:
  -h, --help   help for get

Global Flags:
)" + kGlobalLines;

// Help is the long text, an empty line and then the usage text, which an option error prints
// without the long text.
const std::string kGetHelp = "Does get.\n\n" + kGetUsage;

const std::string kHelpHelp = R"(Help provides help for any command in the application.
Simply type quorvane-cli help [path to command] for full details.

Usage:
  quorvane-cli help [command] [flags]

Flags:
  -h, --help   help for help

Global Flags:
)" + kGlobalLines;

// Without an action the "[flags]" usage line is absent, though the Flags section remains.
const std::string kProvisionHelp = R"(Provision things and channels

Usage:
  quorvane-cli provision [command]

Available Commands:
  test        test <id> <token>

Flags:
  -h, --help   help for provision

Global Flags:
)" + kGlobalLines + R"(
Use "quorvane-cli provision [command] --help" for more information about a command.
)";

TEST(CmdlineHelp, TextsMatchTheLayout) {
    Tree t;
    // Before execute the root already lists the built-in help command.
    EXPECT_EQ(help(*t.root), kRootHelp);
    // The result of find is dereferenced unchecked here, so these names must exist in kGroups.
    EXPECT_EQ(help(*t.root->find("things")), kThingsHelp);
    EXPECT_EQ(help(*t.root->find("things")->find("get")), kGetHelp);
    EXPECT_EQ(usage(*t.root->find("things")->find("get")), kGetUsage);
}

// Trailing blanks and newlines of a long text are dropped, but a closing quote stays: accounts"
// followed by two spaces and a newline prints as accounts". With no persistent options on the root
// there is no Global Flags section either.
TEST(CmdlineHelp, LongTextKeepsItsQuoteAndFallsBackToShort) {
    Command root("app", "", "");
    auto& users = root.add(
        std::make_unique<Command>("users", "Users management", "accounts\"  \n", [](auto&, auto&) {}));
    auto& bare = root.add(std::make_unique<Command>("bare", "Only short", ""));
    EXPECT_EQ(help(users),
              "accounts\"\n\nUsage:\n  app users [flags]\n\nFlags:\n  -h, --help   help for users\n");
    EXPECT_TRUE(help(bare).starts_with("Only short\n\nUsage:\n"));
}

// A command with usage detail shows its arguments on the Usage line and its examples after it, in
// its help and in the usage text of an option error alike; blank lines between examples stay blank.
TEST(CmdlineHelp, UsageDetailShowsArgumentsAndExamples) {
    Command root("app", "", "");
    auto& follow =
        root.add(std::make_unique<Command>("follow", "follow <ch>", "Follows.", [](auto&, auto&) {}));
    // The arguments go between the command path and [flags], and each example line that is not
    // empty is indented by two spaces. The final newline of the examples adds no further empty
    // line.
    follow.set_usage_detail("<ch> <key>", "# one\napp follow c k\n\napp follow c k --count 1\n");
    const std::string usage_text =
        "Usage:\n  app follow <ch> <key> [flags]\n\nExamples:\n  # one\n  app follow c k\n\n"
        "  app follow c k --count 1\n\nFlags:\n  -h, --help   help for follow\n";
    EXPECT_EQ(help(follow), "Follows.\n\n" + usage_text);
    Output io;
    // The same usage_text serves for help and for the error, so the two cannot drift apart
    // unnoticed. The hook is left empty, as a wrong option ends the run before it.
    EXPECT_TRUE(execute(root, {"follow", "--nope"}, io, {}));
    EXPECT_EQ(io.err, "Error: unknown flag: --nope\n" + usage_text + "\n");
}

// Runs that end in help on standard output, with no error and no hook or action called.
// The help a command line prints, and that it runs nothing.
struct HelpRow {
    Args args; // names the row
    std::string out;
};

void PrintTo(const HelpRow& r, std::ostream* os) {
    *os << joined(r.args);
}

// Help goes to the command the words match, even when the option comes first: in "-ih things get"
// the bundle holds -i and -h, and the help is that of get. In "-l 5 --help" the 5 is the value of
// -l, not a command. An unmatched word after provision gives that group's help, whereas one at the
// root is an error, as kUnknownCommandRows shows.
const std::vector<HelpRow> kHelpRows = {
    {{}, kRootHelp},
    {{"-h"}, kRootHelp},
    {{"--help"}, kRootHelp},
    {{"-l", "5", "--help"}, kRootHelp},
    {{"things", "-h"}, kThingsHelp},
    {{"things", "get", "all", "T", "--help"}, kGetHelp},
    {{"-ih", "things", "get"}, kGetHelp},
    {{"provision"}, kProvisionHelp},
    {{"provision", "foo"}, kProvisionHelp},
    {{"help", "-h"}, kHelpHelp},
    // After "--" every word is a positional argument of the root, which has no action.
    {{"--", "things", "get", "all", "T"}, kRootHelp},
    {{"-l", "5", "--", "x"}, kRootHelp},
};

class HelpOutput : public testing::TestWithParam<HelpRow> {};

TEST_P(HelpOutput, IsPrintedAndNothingRuns) {
    const HelpRow& c = GetParam();
    Tree t;
    const auto r = t.run(c.args);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_text, "");
    // The log is empty, so not even the hook ran; the help command differs in this, as HelpCommand
    // checks.
    EXPECT_TRUE(t.calls.empty());
}

// GoogleTest wants unique, non-empty names of letters, digits and underscores. Joined words have
// dashes and commas, and the first row has no words at all, so the names go through test::rowName
// with the table and the index.
INSTANTIATE_TEST_SUITE_P(CmdlineExecute, HelpOutput, testing::ValuesIn(kHelpRows), [](const auto& info) {
    return test::rowName(kHelpRows, info.index, [](const HelpRow& r) { return joined(r.args); });
});

// A command's own --version switch prints its text and runs nothing; help wins over it, and the
// commands below do not inherit it.
TEST(CmdlineExecute, VersionSwitch) {
    Tree t;
    t.root->set_version([] { return std::string("quorvane-cli 9.9\n"); });
    // The switch has no short letter, so its line starts with six spaces where others have "-x, ".
    EXPECT_NE(help(*t.root).find("\n      --version                version for quorvane-cli\n"),
              std::string::npos)
        << help(*t.root);
    EXPECT_EQ(help(*t.root->find("things")).find("--version"), std::string::npos);
    EXPECT_EQ(t.run({"--version", "-h"}).out, help(*t.root));
    // An explicit false counts as not asking for the version; the root then has no action to run
    // and prints its help.
    EXPECT_EQ(t.run({"--version=false"}).out, help(*t.root));
    EXPECT_EQ(t.run({"things", "--version"}).err.text(), "unknown flag: --version");
    // The log covers the three runs above, since they share one Tree.
    EXPECT_TRUE(t.calls.empty());
}

struct VersionFormRow {
    Args args; // names the row
};

void PrintTo(const VersionFormRow& r, std::ostream* os) {
    *os << joined(r.args);
}

// The switch may follow another option with its value, and 1 is accepted as true.
const std::vector<VersionFormRow> kVersionForms = {
    {{"--version"}}, {{"-l", "5", "--version"}}, {{"--version=1"}}};

class VersionForm : public testing::TestWithParam<VersionFormRow> {};

TEST_P(VersionForm, PrintsTheVersionText) {
    Tree t;
    t.root->set_version([] { return std::string("quorvane-cli 9.9\n"); });
    const auto r = t.run(GetParam().args);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.out, "quorvane-cli 9.9\n");
    EXPECT_TRUE(t.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(CmdlineExecute, VersionForm, testing::ValuesIn(kVersionForms), [](const auto& info) {
    return test::rowName(kVersionForms, info.index, [](const VersionFormRow& r) { return joined(r.args); });
});

// The built-in help command: the hook runs, then the help of the named command.
struct HelpCommandRow {
    Args args; // names the row
    // An unknown topic is written to the error output, but the run itself still reports no error.
    std::string out, err;
};

void PrintTo(const HelpCommandRow& r, std::ostream* os) {
    *os << joined(r.args);
}

// The temporary Tree lives until the returned string has been built, so nothing refers to it
// afterwards.
std::string rootUsage() {
    return usage(*Tree().root);
}

// The options among the words are not part of the topic: "help -l 3 things get" shows the help of
// get. If one word of a topic is unknown, the whole topic is quoted, as for "things nope", with
// the root's usage after it. rootUsage() builds a Tree while this table is initialised, so kGroups
// must be defined above it.
const std::vector<HelpCommandRow> kHelpCommandRows = {
    {{"help"}, kRootHelp, ""},
    {{"help", "things"}, kThingsHelp, ""},
    {{"help", "-l", "3", "things", "get"}, kGetHelp, ""},
    {{"help", "help"}, kHelpHelp, ""},
    {{"help", "foo"}, "", "Unknown help topic [`foo`]\n" + rootUsage()},
    {{"help", "things", "nope"}, "", "Unknown help topic [`things` `nope`]\n" + rootUsage()},
};

class HelpCommand : public testing::TestWithParam<HelpCommandRow> {};

TEST_P(HelpCommand, RunsTheHookThenPrintsTheHelp) {
    const HelpCommandRow& c = GetParam();
    Tree t;
    const auto r = t.run(c.args);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_text, c.err);
    // The first word, help, is the command itself and not an argument. Skipping it relies on each
    // row having at least that word.
    Args rest(c.args.begin() + 1, c.args.end());
    // The hook gets positional words alone, so the option and its value are taken out before
    // comparing: "help -l 3 things get" is logged as "pre quorvane-cli help [things,get]". A new
    // row with other options needs them removed here too.
    std::erase_if(rest, [](const std::string& w) { return w == "-l" || w == "3"; });
    // There is one entry and no "run" line, because the built-in command does not use the Tree's
    // action.
    EXPECT_EQ(t.calls, std::vector<std::string>{"pre quorvane-cli help [" + joined(rest) + "]"});
}

INSTANTIATE_TEST_SUITE_P(CmdlineExecute, HelpCommand, testing::ValuesIn(kHelpCommandRows),
                         [](const auto& info) {
                             return test::rowName(kHelpCommandRows, info.index,
                                                  [](const HelpCommandRow& r) { return joined(r.args); });
                         });

// Matching and option parsing: which command runs, with which positional arguments and values.
struct ParseRow {
    Args args;       // names the row
    // The hook's line is derived from this one, so it must begin with "run".
    std::string run; // the action's log line
    std::uint64_t limit = 100;
    std::string name = "";
    bool insecure = false;
};

void PrintTo(const ParseRow& r, std::ostream* os) {
    *os << joined(r.args);
}

// Matching stops at the first word that names no subcommand, so in "things foo get" the word get
// is an argument; names are case-sensitive, so "users Get" runs users. After -- nothing is an
// option, and a lone - is an ordinary argument. One = after a short option is dropped and later
// ones belong to the value: -n=a=b gives a=b. In "-il 3" the switch takes no value and l takes the
// next word. The largest limit is 2^64 - 1.
const std::vector<ParseRow> kParseRows = {
    {{"things", "get", "all", "T"}, "run quorvane-cli things get [all,T]"},
    {{"-l", "10", "things", "get", "all", "T"}, "run quorvane-cli things get [all,T]", 10},
    {{"things", "get", "all", "T", "-l", "10"}, "run quorvane-cli things get [all,T]", 10},
    {{"things", "-l10", "get", "x"}, "run quorvane-cli things get [x]", 10},
    {{"--limit=7", "things", "get"}, "run quorvane-cli things get []", 7},
    {{"things", "get", "--limit", "7", "--name", "n1"}, "run quorvane-cli things get []", 7, "n1"},
    {{"things", "get", "-l=8", "-n=a=b"}, "run quorvane-cli things get []", 8, "a=b"},
    {{"-il", "3", "version"}, "run quorvane-cli version []", 3, "", true},
    {{"-i=false", "version"}, "run quorvane-cli version []"},
    {{"--insecure", "version", "x", "y"}, "run quorvane-cli version [x,y]", 100, "", true},
    {{"--insecure=true", "version", "false"}, "run quorvane-cli version [false]", 100, "", true},
    {{"things", "foo", "get"}, "run quorvane-cli things [foo,get]"},
    {{"things", "--", "get", "-l", "5"}, "run quorvane-cli things [get,-l,5]"},
    {{"things", "get", "--", "-h", "--x"}, "run quorvane-cli things get [-h,--x]"},
    {{"things", "get", "-", "x"}, "run quorvane-cli things get [-,x]"},
    {{"users", "Get"}, "run quorvane-cli users [Get]"},
    {{"-n", "", "users", "get", "-l", "18446744073709551615"},
     "run quorvane-cli users get []",
     18446744073709551615ULL},
};

class MatchAndParse : public testing::TestWithParam<ParseRow> {};

TEST_P(MatchAndParse, RunsTheCommandWithItsArgumentsAndValues) {
    const ParseRow& c = GetParam();
    Tree t;
    const auto r = t.run(c.args);
    // A failed parse stops the test here, with the message, before the log is examined.
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.out + r.err_text, "");
    // Two entries are required before either is indexed.
    ASSERT_EQ(t.calls.size(), 2u);
    // substr(3) cuts "run" and leaves the space, so "run quorvane-cli version []" turns into "pre
    // quorvane-cli version []". The hook must come first and see the same command and arguments as
    // the action.
    EXPECT_EQ(t.calls[0], "pre" + c.run.substr(3));
    EXPECT_EQ(t.calls[1], c.run);
    EXPECT_EQ(t.v.limit, c.limit);
    EXPECT_EQ(t.v.name, c.name);
    EXPECT_EQ(t.v.insecure, c.insecure);
}

INSTANTIATE_TEST_SUITE_P(CmdlineExecute, MatchAndParse, testing::ValuesIn(kParseRows), [](const auto& info) {
    return test::rowName(kParseRows, info.index, [](const ParseRow& r) { return joined(r.args); });
});

// Option errors: the message, then the matched command's usage text and an empty line.
struct OptionErrorRow {
    Args args; // names the row
    std::string msg, usage;
};

void PrintTo(const OptionErrorRow& r, std::ostream* os) {
    *os << joined(r.args);
}

// The usage text of the command at `path` below the root.
std::string usageOf(const Args& path) {
    // Walks down one name at a time; an empty path gives the root's usage. The result of find is
    // not tested, so the path must name commands from kGroups.
    Tree t;
    const Command* c = t.root.get();
    for (const auto& name : path)
        c = c->find(name);
    return usage(*c);
}

// The usage is that of the matched command even if the wrong option stands before it, as in "--foo
// version". A value is named with both forms of its option, whichever was typed. -l takes the next
// word even when it starts with a dash, so "-l -5" is a bad value, not an unknown option.
// 18446744073709551616 is 2^64, one more than the largest limit kParseRows accepts, and is
// reported as out of range. The table calls usageOf at start-up and so needs kGroups defined above
// it.
const std::vector<OptionErrorRow> kOptionErrorRows = {
    {{"--foo", "version"}, "unknown flag: --foo", usageOf({"version"})},
    {{"--foo=1"}, "unknown flag: --foo", usageOf({})},
    {{"things", "get", "-ixz"}, "unknown shorthand flag: 'x' in -ixz", usageOf({"things", "get"})},
    {{"things", "get", "--limit"}, "flag needs an argument: --limit", usageOf({"things", "get"})},
    {{"things", "get", "-il"}, "flag needs an argument: 'l' in -il", usageOf({"things", "get"})},
    {{"things", "get", "all", "T", "-l", "x"},
     "invalid argument \"x\" for \"-l, --limit\" flag: not a non-negative integer",
     usageOf({"things", "get"})},
    {{"things", "get", "-l", "-5"},
     "invalid argument \"-5\" for \"-l, --limit\" flag: not a non-negative integer",
     usageOf({"things", "get"})},
    {{"things", "get", "--offset=+1"},
     "invalid argument \"+1\" for \"-o, --offset\" flag: not a non-negative integer",
     usageOf({"things", "get"})},
    {{"things", "get", "-l="},
     "invalid argument \"\" for \"-l, --limit\" flag: not a non-negative integer",
     usageOf({"things", "get"})},
    {{"things", "get", "-l18446744073709551616"},
     "invalid argument \"18446744073709551616\" for \"-l, --limit\" flag: value out of range",
     usageOf({"things", "get"})},
    {{"things", "get", "--insecure=maybe"},
     "invalid argument \"maybe\" for \"-i, --insecure\" flag: not a boolean (true or false)",
     usageOf({"things", "get"})},
    {{"things", "get", "---x"}, "bad flag syntax: ---x", usageOf({"things", "get"})},
};

class OptionError : public testing::TestWithParam<OptionErrorRow> {};

TEST_P(OptionError, IsPrintedWithTheUsageOfTheMatchedCommand) {
    const OptionErrorRow& c = GetParam();
    Tree t;
    const auto r = t.run(c.args);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.msg);
    EXPECT_EQ(r.err_text, "Error: " + c.msg + "\n" + c.usage + "\n");
    EXPECT_EQ(r.out, "");
    // Options are parsed before the hook is called, so a wrong one leaves the log empty.
    EXPECT_TRUE(t.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(CmdlineExecute, OptionError, testing::ValuesIn(kOptionErrorRows),
                         [](const auto& info) {
                             return test::rowName(kOptionErrorRows, info.index,
                                                  [](const OptionErrorRow& r) { return joined(r.args); });
                         });

struct UnknownCommandRow {
    Args args; // names the row
    // A message with a suggestion ends in a newline of its own and one without does not; the
    // test's expected text relies on that to get the empty line before the "Run" line.
    std::string msg;
};

void PrintTo(const UnknownCommandRow& r, std::ostream* os) {
    *os << joined(r.args);
}

// The unknown word is reported ahead of a wrong option after it, as "xyzzy --bogus" shows. "USR"
// is two insertions away from users once case is ignored. "hel" gets no suggestion although the
// built-in help begins with it.
const std::vector<UnknownCommandRow> kUnknownCommandRows = {
    {{"thing"}, "unknown command \"thing\" for \"quorvane-cli\"\n\nDid you mean this?\n\tthings\n"},
    {{"-l", "5", "USR", "get"},
     "unknown command \"USR\" for \"quorvane-cli\"\n\nDid you mean this?\n\tusers\n"},
    {{"hel"}, "unknown command \"hel\" for \"quorvane-cli\""},
    {{"xyzzy", "--bogus"}, "unknown command \"xyzzy\" for \"quorvane-cli\""},
};

class UnknownCommand : public testing::TestWithParam<UnknownCommandRow> {};

TEST_P(UnknownCommand, IsNamedWithASuggestion) {
    const UnknownCommandRow& c = GetParam();
    Tree t;
    const auto r = t.run(c.args);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.msg);
    EXPECT_EQ(r.err_text, "Error: " + c.msg + "\nRun 'quorvane-cli --help' for usage.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(t.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(CmdlineExecute, UnknownCommand, testing::ValuesIn(kUnknownCommandRows),
                         [](const auto& info) {
                             return test::rowName(kUnknownCommandRows, info.index,
                                                  [](const UnknownCommandRow& r) { return joined(r.args); });
                         });

// The spelled-out text a user sees for the common typo.
TEST(CmdlineExecute, UnknownCommandSpelledOut) {
    // Written out in full, where UnknownCommand pieces its text together from the row's message.
    EXPECT_EQ(Tree().run({"thing"}).err_text,
              "Error: unknown command \"thing\" for \"quorvane-cli\"\n\nDid you mean "
              "this?\n\tthings\n\nRun 'quorvane-cli --help' for usage.\n");
}

// Runs twice on one Tree, the second time through help itself, because the built-in command is a
// child of the root and must not be added again by a later run.
TEST(CmdlineExecute, HelpCommandIsAddedOnce) {
    Tree t;
    t.run({});
    t.run({"help"});
    EXPECT_EQ(std::count_if(t.root->children().begin(), t.root->children().end(),
                            [](const auto& c) { return c->name() == "help"; }),
              1);
    EXPECT_EQ(help(*t.root), kRootHelp);
}

// Suggestions for a mistyped word: names within two edits of it, or that it begins, case ignored.
struct SuggestionRow {
    std::string name; // the word typed
    std::vector<std::string> want;
};

void PrintTo(const SuggestionRow& r, std::ostream* os) {
    *os << r.name;
}

// The group names without help, in the order the expected lists would follow.
const std::vector<std::string> kNames = {"bootstrap", "channels", "messages", "provision",
                                         "things",    "users",    "version"};

// The two rules are tried apart: "u" is four edits from users, so it matches as a beginning alone,
// while "vresion" begins no name and matches by distance. "verxxxn" needs three letters of version
// replaced, one more than allowed.
const std::vector<SuggestionRow> kSuggestionRows = {
    {"thing", {"things"}},     // one deletion
    {"THINGZ", {"things"}},    // substitution, case ignored
    {"usr", {"users"}},        // two edits
    {"u", {"users"}},          // prefix only
    {"Ch", {"channels"}},      // prefix, case ignored
    {"vresion", {"version"}},  // a swap is two edits
    {"verxxxn", {}},           // three edits
    {"xyz", {}},               // nothing close
    {"s", {}},                 // no name begins with it, all are further than two edits
    {"message", {"messages"}}, //
    {"provisioning", {}},      // longer than the name: not a prefix, three edits
};

class Suggestions : public testing::TestWithParam<SuggestionRow> {};

TEST_P(Suggestions, DistanceOrPrefixIgnoringCase) {
    const SuggestionRow& c = GetParam();
    EXPECT_EQ(suggestions(kNames, c.name), c.want);
}

INSTANTIATE_TEST_SUITE_P(CmdlineSuggestions, Suggestions, testing::ValuesIn(kSuggestionRows),
                         [](const auto& info) {
                             return test::rowName(kSuggestionRows, info.index,
                                                  [](const SuggestionRow& r) { return r.name; });
                         });

// "ab" and "abc" begin with the word, while "x" comes in by distance, being one substitution away
// from "a". With a limit of two edits, very short names match nearly any short word.
TEST(CmdlineSuggestions, EveryNameAWordBegins) {
    EXPECT_EQ(suggestions({"ab", "abc", "x"}, "a"), (std::vector<std::string>{"ab", "abc", "x"}));
}

} // namespace
} // namespace qv::cmdline
