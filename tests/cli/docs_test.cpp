// The manual page and the completion scripts: the files the build generated are what the generator
// makes from the program's own command tree, they name every group, command and option, the page
// formats cleanly, and bash, zsh and fish complete with their scripts.
#include "cli/cli.h"
#include "cli/docs.h"
#include "qv/version.h"
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test::run_process;

// The build puts the generated files in docs/ beside the binary.
const fs::path kDocs = fs::path(QV_CLI_PATH).parent_path() / "docs";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string roffEscaped(std::string s) {
    std::string out;
    for (char c : s)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

class Docs : public testing::Test {
  protected:
    Docs() : app(streams, test::realSDK()) {
        man = manPage(app.root(), qv::kVersion);
        bash = bashCompletion(app.root());
        zsh = zshCompletion(app.root());
    }
    const cmdline::Command& root() { return app.root(); }
    std::vector<std::string> names(const cmdline::Command& c) {
        std::vector<std::string> v;
        for (const auto& child : c.children())
            v.push_back(child->name());
        return v;
    }

    test::CapturedStreams streams;
    App app;
    std::string man, bash, zsh;
};

TEST_F(Docs, BuildGeneratedTheSameFiles) {
    // The title line carries the project's version; everything after it comes from the tree.
    std::string built = readFile(kDocs / "quorvane-cli.1");
    EXPECT_TRUE(built.starts_with(".TH QUORVANE\\-CLI 1 "));
    EXPECT_EQ(built.substr(built.find('\n')), man.substr(man.find('\n')));
    EXPECT_EQ(readFile(kDocs / "quorvane-cli.bash"), bash);
    EXPECT_EQ(readFile(kDocs / "_quorvane-cli"), zsh);
    EXPECT_EQ(readFile(kDocs / "quorvane-cli.fish"), fishCompletion(app.root()));
}

// `completion` prints what is installed, byte for byte.
TEST_F(Docs, TheCompletionCommandPrintsTheInstalledScripts) {
    EXPECT_EQ(test::run_cli({"completion", "bash"}).out, readFile(kDocs / "quorvane-cli.bash"));
    EXPECT_EQ(test::run_cli({"completion", "zsh"}).out, readFile(kDocs / "_quorvane-cli"));
    EXPECT_EQ(test::run_cli({"completion", "fish"}).out, readFile(kDocs / "quorvane-cli.fish"));
}

TEST_F(Docs, EveryGroupCommandAndOptionIsDocumented) {
    ASSERT_GE(root().children().size(), 8u); // seven groups and help
    for (const auto& g : root().children()) {
        SCOPED_TRACE(g->name());
        EXPECT_NE(man.find(".SS " + roffEscaped(g->name()) + "\n"), std::string::npos);
        EXPECT_NE(zsh.find("'" + g->name() + ":" + g->short_text() + "'"), std::string::npos);
        for (const auto& c : g->children()) {
            SCOPED_TRACE(c->name());
            EXPECT_NE(
                man.find(".B " + roffEscaped("quorvane-cli " + g->name() + " " + c->short_text()) + "\n"),
                std::string::npos);
            EXPECT_NE(zsh.find("'" + c->name() + ":" + c->short_text() + "'"), std::string::npos);
        }
    }
    // the nine documented ones, -F, --fields, --no-headers, --csv-safe and --profile
    ASSERT_EQ(root().persistent_flags().size(), 14u);
    for (const auto& f : root().persistent_flags()) {
        SCOPED_TRACE(f.long_name);
        const bool valued = f.type != cmdline::Flag::Type::Bool;
        std::string forms =
            f.short_name ? "\\-" + std::string(1, f.short_name) + " \", \" \\-\\-" + roffEscaped(f.long_name)
                         : "\\-\\-" + roffEscaped(f.long_name) + (valued ? " \"" : "\n");
        EXPECT_NE(man.find(".BR " + forms), std::string::npos);
        EXPECT_NE(bash.find(" --" + f.long_name), std::string::npos);
        EXPECT_NE(zsh.find(f.short_name ? "{-" + std::string(1, f.short_name)
                                        : "--" + f.long_name + (valued ? "=" : "'")),
                  std::string::npos);
    }
    // The formats, their default columns and an example of each.
    EXPECT_NE(man.find(".SH FORMATS\n"), std::string::npos);
    for (const char* f : {"json", "ndjson", "tsv", "csv", "table"}) {
        EXPECT_NE(man.find(".B " + std::string(f) + "\n"), std::string::npos) << f;
        EXPECT_NE(man.find("\\-F " + std::string(f)), std::string::npos) << f;
    }
    EXPECT_NE(man.find(".B things\nid, name\n"), std::string::npos);
    for (const char* env :
         {"TERM", "NO_COLOR", "QUORVANE_DEBUG", "QUORVANE_TEST_PASSWORD", "QUORVANE_TEST_MAIL_DOMAIN"})
        EXPECT_NE(man.find(".B " + std::string(env) + "\n"), std::string::npos) << env;
}

TEST_F(Docs, ManPageFormatsWithoutWarnings) {
    auto r = run_process("/bin/sh",
                         {"-c", "groff -man -Tutf8 -ww -z \"$1\" && MANWIDTH=80 man -l \"$1\"", "sh",
                          (kDocs / "quorvane-cli.1").string()},
                         {.term = std::nullopt});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("QUORVANE-CLI(1)"), std::string::npos);
    EXPECT_NE(r.out.find("-l, --limit uint"), std::string::npos);
    EXPECT_NE(r.out.find("limit query parameter (default 100)"), std::string::npos);
    // Every variable the program reads, and the examples.
    for (const char* section : {"\nENVIRONMENT\n", "\nEXAMPLES\n", "\nTOKENS AND KEYS FROM FILES\n"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
    for (const char* env :
         {"TERM", "NO_COLOR", "QUORVANE_DEBUG", "QUORVANE_TEST_PASSWORD", "QUORVANE_TEST_MAIL_DOMAIN",
          "QUORVANE_MAX_BODY", "QUORVANE_CONNECT_TIMEOUT", "QUORVANE_IDLE_TIMEOUT", "QUORVANE_TIMEOUT",
          "QUORVANE_URL", "QUORVANE_READER_URL", "QUORVANE_BOOTSTRAP_URL", "SSL_CERT_FILE", "SSL_CERT_DIR"})
        EXPECT_NE(r.out.find("\n       " + std::string(env)), std::string::npos) << env;
    EXPECT_NE(r.out.find("           quorvane-cli things get all @\"$HOME/.quorvane-token\" --offset 20"),
              std::string::npos);
}

// Runs the completion function of the generated bash script for the words on the line (the last
// one is the word under the cursor) and returns what ends up on the line for each offer. bash splits
// the line at its word breaks, "@" among them, so COMP_WORDS holds each "@" as a word of its own
// ("@doc" is "@" and "doc"), and readline replaces the word from its last "@" on, the "@" with it;
// both are done here as bash does them (the test lines hold no quotes or blanks inside a word).
// completion_shells_test.cpp types the lines into the real shells.
using Env = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> complete(const std::vector<std::string>& words, const fs::path& cwd = {},
                                  const Env& env = {}) {
    std::string line;
    std::vector<std::string> split;
    for (const auto& word : words) {
        line += (line.empty() ? "" : " ") + word;
        std::size_t start = 0;
        for (std::size_t at; (at = word.find('@', start)) != std::string::npos; start = at + 1) {
            if (at > start) split.push_back(word.substr(start, at - start));
            split.push_back("@");
        }
        if (start < word.size() || word.empty()) split.push_back(word.substr(start));
    }
    // What readline leaves standing of the last word: what comes before its last "@".
    const std::string& last = words.back();
    const std::string kept = last.substr(0, last.rfind('@') == std::string::npos ? 0 : last.rfind('@'));
    std::vector<std::string> args{
        "--norc",
        "--noprofile",
        "-c",
        "source \"$1\" || exit 9; COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; shift 2; "
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quorvane_cli; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash",
        (kDocs / "quorvane-cli.bash").string(),
        line};
    args.insert(args.end(), split.begin(), split.end());
    auto r = run_process("/bin/bash", args, {.env = env, .cwd = cwd});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> v;
    for (const auto& offer : lines(r.out))
        if (!offer.empty()) v.push_back(kept + offer);
    return sorted(v);
}

// The same through zsh's completion system, started on a pseudo-terminal by zsh's own zpty module:
// compadd records what the completion functions offer (with the part of the word they keep).
std::vector<std::string> completeZsh(const std::string& line, const fs::path& cwd, const Env& env = {}) {
    static const std::string kCapture = R"(zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z "stty -echo; PROMPT=''; RPROMPT=''; fpath=(${(q)1} \$fpath); cd ${(q)2}"
zpty -w z "autoload -U compinit && compinit -u -D"
zpty -w z "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false"
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  typeset -a __hits
  builtin compadd -A __hits "$@"
  local h
  for h in $__hits; do print -r -- "<h""it>${IPREFIX}${h}</hit>"; done
}'
zpty -w z 'comppostfuncs=(__qv_done); __qv_done() { print -r -- "<do""ne>"; exit }'
zpty -w z "$3"$'\t'
local line
while zpty -r z line; do
  [[ $line == *'<done>'* ]] && break
  [[ $line == *'<hit>'* ]] && print -r -- ${${line#*<hit>}%</hit>*}
done
zpty -d z
)";
    auto r = run_process("/usr/bin/zsh", {"-f", "-c", kCapture, "zsh", kDocs.string(), cwd.string(), line},
                         {.env = env});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = lines(r.out);
    for (auto& offer : v)
        if (!offer.empty() && offer.back() == '\r') offer.pop_back();
    v.erase(std::remove(v.begin(), v.end(), ""), v.end());
    return sorted(v);
}

// The same through fish's own `complete -C`, which prints each offer before a tab and its description.
std::vector<std::string> completeFish(const std::string& line, const fs::path& cwd, const Env& env = {}) {
    auto r = run_process("/usr/bin/fish",
                         {"--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                          (kDocs / "quorvane-cli.fish").string(), line},
                         {.env = env, .cwd = cwd});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> v;
    for (const auto& offer : lines(r.out))
        if (!offer.empty()) v.push_back(offer.substr(0, offer.find('\t')));
    return sorted(v);
}

// What the shells offer where it comes from the tree rather than the row.
enum class Offered { Listed, CommandsOfThings, Groups, EveryOption };

// A line completed: its words after the program's name, "|" for the cursor, name the row.
struct BashLineRow {
    std::string name;
    std::vector<std::string> words; // the last is the word under the cursor
    std::vector<std::string> offered;
    Offered from = Offered::Listed;
};

void PrintTo(const BashLineRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<BashLineRow> kBashLines = {
    {"th|", {"quorvane-cli", "th"}, {"things"}},
    {"things |", {"quorvane-cli", "things", ""}, {}, Offered::CommandsOfThings},
    {"|", {"quorvane-cli", ""}, {}, Offered::Groups},
    // Options and their values are skipped on the way to the group.
    {"-l 10 --name x -i ch|", {"quorvane-cli", "-l", "10", "--name", "x", "-i", "ch"}, {"channels"}},
    {"--li|", {"quorvane-cli", "--li"}, {"--limit"}},
    // The root's own switch stands before any word only.
    {"--ver|", {"quorvane-cli", "--ver"}, {"--version"}},
    {"things --ver|", {"quorvane-cli", "things", "--ver"}, {}},
    {"things -|", {"quorvane-cli", "things", "-"}, {}, Offered::EveryOption},
    // `help` takes the groups and their commands.
    {"help th|", {"quorvane-cli", "help", "th"}, {"things"}},
    {"help things |", {"quorvane-cli", "help", "things", ""}, {}, Offered::CommandsOfThings},
    // The value of an option is not completed from the tree; that of -F is a format.
    {"-m |", {"quorvane-cli", "-m", ""}, {}},
    {"things -F |", {"quorvane-cli", "things", "-F", ""}, {"csv", "json", "ndjson", "table", "tsv", "yaml"}},
    {"--format n|", {"quorvane-cli", "--format", "n"}, {"ndjson"}},
};

class BashLine : public Docs, public testing::WithParamInterface<BashLineRow> {};

TEST_P(BashLine, CompletesGroupsCommandsAndOptions) {
    const BashLineRow& c = GetParam();
    std::vector<std::string> offered = c.offered;
    switch (c.from) {
    case Offered::Listed:
        break;
    case Offered::CommandsOfThings:
        offered = names(*root().find("things"));
        break;
    case Offered::Groups:
        offered = names(root());
        break;
    case Offered::EveryOption:
        offered = {"-h", "--help"};
        for (const auto& f : root().persistent_flags()) {
            if (f.short_name) offered.push_back("-" + std::string(1, f.short_name));
            offered.push_back("--" + f.long_name);
        }
        break;
    }
    EXPECT_EQ(complete(c.words), sorted(offered));
}

INSTANTIATE_TEST_SUITE_P(Docs, BashLine, testing::ValuesIn(kBashLines), [](const auto& info) {
    return test::rowName(kBashLines, info.index, [](const BashLineRow& r) { return r.name; });
});

// Every group offers its own commands.
TEST_F(Docs, BashCompletesTheCommandsOfEveryGroup) {
    for (const auto& g : root().children()) {
        if (g->name() == "help") continue;
        SCOPED_TRACE(g->name());
        EXPECT_EQ(complete({"quorvane-cli", g->name(), ""}), sorted(names(*g)));
    }
}

// The folder the completion tests complete file names in, and what they expect from it.
struct CompletionFiles : test::TempDir {
    CompletionFiles() {
        write("thing.json", "{}");
        write("things.csv", "lamp\n");
    }
};
const std::vector<std::string> none;
const std::vector<std::string> atFile{"@thing.json", "@things.csv"};

// Arguments completed by their kind; the folder holds thing.json and things.csv.
struct BashArgumentRow {
    std::string name; // the words after the program's name, "|" for the cursor
    std::vector<std::string> words;
    std::vector<std::string> offered;
};

void PrintTo(const BashArgumentRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<BashArgumentRow> kBashArguments = {
    // "all" where an identifier or all is taken.
    {"things get |", {"quorvane-cli", "things", "get", ""}, {"all"}},
    {"-l 5 channels get a|", {"quorvane-cli", "-l", "5", "channels", "get", "a"}, {"all"}},
    {"things get t|", {"quorvane-cli", "things", "get", "t"}, none},
    {"things delete |", {"quorvane-cli", "things", "delete", ""}, none},
    // File names for provisioning files.
    {"provision things thing|",
     {"quorvane-cli", "provision", "things", "thing"},
     {"thing.json", "things.csv"}},
    {"provision connect things.|", {"quorvane-cli", "provision", "connect", "things."}, {"things.csv"}},
    // After "@" where an argument is read from a file: documents, tokens and keys.
    {"things create @thi|", {"quorvane-cli", "things", "create", "@thi"}, atFile},
    {"things get all @thi|", {"quorvane-cli", "things", "get", "all", "@thi"}, atFile},
    {"users get @thi|", {"quorvane-cli", "users", "get", "@thi"}, atFile},
    {"messages read c1 @thi|", {"quorvane-cli", "messages", "read", "c1", "@thi"}, atFile},
    {"bootstrap bootstrap E @thi|", {"quorvane-cli", "bootstrap", "bootstrap", "E", "@thi"}, atFile},
    {"provision things things.csv @thi|",
     {"quorvane-cli", "provision", "things", "things.csv", "@thi"},
     atFile},
    // "@" alone, and an "@" earlier on the line (inside a document, an e-mail address), which bash
    // also splits at: the words still count as the program sees them.
    {"things create @|", {"quorvane-cli", "things", "create", "@"}, atFile},
    {R"(things update {"name":"a@b"} @thi|)",
     {"quorvane-cli", "things", "update", R"({"name":"a@b"})", "@thi"},
     atFile},
    {"users token me@example.com pw @thi|",
     {"quorvane-cli", "users", "token", "me@example.com", "pw", "@thi"},
     none},
    // The message of messages send is sent as it is; so is an identifier.
    {"messages send c1 @thi|", {"quorvane-cli", "messages", "send", "c1", "@thi"}, none},
    {"bootstrap bootstrap @thi|", {"quorvane-cli", "bootstrap", "bootstrap", "@thi"}, none},
    {"users create @thi|", {"quorvane-cli", "users", "create", "@thi"}, none},
    // help takes commands, not their arguments.
    {"help things get |", {"quorvane-cli", "help", "things", "get", ""}, none},
};

class BashArgument : public Docs, public testing::WithParamInterface<BashArgumentRow> {};

TEST_P(BashArgument, IsCompletedByItsKind) {
    const CompletionFiles dir;
    EXPECT_EQ(complete(GetParam().words, dir.path()), sorted(GetParam().offered));
}

INSTANTIATE_TEST_SUITE_P(Docs, BashArgument, testing::ValuesIn(kBashArguments), [](const auto& info) {
    return test::rowName(kBashArguments, info.index, [](const BashArgumentRow& r) { return r.name; });
});

// zsh and fish, where they are installed, offer the same for the same lines: groups, commands,
// options, "all", provisioning files and file names after "@".
struct OtherShellRow {
    std::string name; // the line
    std::vector<std::string> offered;
};

void PrintTo(const OtherShellRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<OtherShellRow> kOtherShellLines = {
    {"quorvane-cli thi", {"things"}},
    {"quorvane-cli --li", {"--limit"}},
    {"quorvane-cli --ver", {"--version"}},
    {"quorvane-cli -l 5 things get ", {"all"}},
    {"quorvane-cli channels get a", {"all"}},
    {"quorvane-cli provision connect things.", {"things.csv"}},
    {"quorvane-cli things create @", atFile},
    {"quorvane-cli things create @thi", atFile},
    {"quorvane-cli things get all @thing.", {"@thing.json"}},
    {R"(quorvane-cli things update {"name":"a@b"} @thi)", atFile},
    {"quorvane-cli messages send c1 @thi", none},
    {"quorvane-cli users create me@example.com @thi", none},
};

class OtherShell : public Docs, public testing::WithParamInterface<OtherShellRow> {};

TEST_P(OtherShell, ZshCompletesLikeBash) {
    if (!fs::exists("/usr/bin/zsh"))
        GTEST_SKIP() << "zsh is not installed"; // scripts/install-deps installs it
    const CompletionFiles dir;
    EXPECT_EQ(completeZsh(GetParam().name, dir.path()), sorted(GetParam().offered));
}

TEST_P(OtherShell, FishCompletesLikeBash) {
    if (!fs::exists("/usr/bin/fish"))
        GTEST_SKIP() << "fish is not installed"; // scripts/install-deps installs it
    const CompletionFiles dir;
    EXPECT_EQ(completeFish(GetParam().name, dir.path()), sorted(GetParam().offered));
}

INSTANTIATE_TEST_SUITE_P(Docs, OtherShell, testing::ValuesIn(kOtherShellLines), [](const auto& info) {
    return test::rowName(kOtherShellLines, info.index, [](const OtherShellRow& r) { return r.name; });
});

} // namespace
} // namespace qv::cli

namespace qv::cli {
namespace {

// The names of the profiles of saved logins come from the program itself, in every shell: after
// `auth switch` and after --profile.
TEST_F(Docs, ProfileNamesAreCompletedFromTheFile) {
    test::TempDir dir;
    const fs::path file = dir.write("config.json", R"({"profiles": [{"name": "home"}, {"name": "work"}]})");
    ::chmod(file.c_str(), 0600);
    const char* path = std::getenv("PATH");
    const Env env = {
        {"QUORVANE_CONFIG", file.string()},
        {"PATH", fs::path(QV_CLI_PATH).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
    const std::vector<std::string> both{"home", "work"}, work{"work"};
    EXPECT_EQ(complete({"quorvane-cli", "auth", "switch", ""}, dir.path(), env), both);
    EXPECT_EQ(complete({"quorvane-cli", "things", "get", "--profile", "w"}, dir.path(), env), work);
    if (fs::exists("/usr/bin/zsh")) {
        EXPECT_EQ(completeZsh("quorvane-cli auth switch ", dir.path(), env), both);
        EXPECT_EQ(completeZsh("quorvane-cli users get --profile w", dir.path(), env), work);
    }
    if (fs::exists("/usr/bin/fish")) {
        EXPECT_EQ(completeFish("quorvane-cli auth switch ", dir.path(), env), both);
        EXPECT_EQ(completeFish("quorvane-cli users get --profile w", dir.path(), env), work);
    }
}

} // namespace
} // namespace qv::cli
