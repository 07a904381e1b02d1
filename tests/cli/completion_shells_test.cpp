// Completion as people use it: bash, zsh and fish started interactively on a terminal of their own,
// each loading the script the way `quorvane-cli completion --help` says (a line in ~/.bashrc, a file
// in a folder of zsh's fpath, a file in fish's completions folder), from a home folder that holds
// nothing else. A row's words are typed with a Tab after them, and the line the shell then holds
// is read back: a key bound in the shell's start-up file writes it to a file.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/tempdir.h"
#include "tests/support/terminal.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a shell starts and completes in well under a second, but the machine may be loaded.
constexpr auto kWait = 20s;

enum class Shell { Bash, Zsh, Fish };

struct ShellRow {
    std::string name;
    std::string typed; // the words; a Tab follows them
    std::string line;  // the line afterwards; {home} stands for the home folder
    // What fish leaves, where it differs.
    std::optional<std::string> fish = std::nullopt;
};

void PrintTo(const ShellRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<ShellRow> kRows = {
    {"group", "quorvane-cli thi", "quorvane-cli things "},
    {"command", "quorvane-cli things disc", "quorvane-cli things disconnect "},
    {"all", "quorvane-cli things get a", "quorvane-cli things get all "},
    {"format", "quorvane-cli -F ta", "quorvane-cli -F table "},
    {"completion", "quorvane-cli compl", "quorvane-cli completion "},
    // The profiles of the file of saved logins, as the program lists them.
    {"profile", "quorvane-cli --profile prod", "quorvane-cli --profile production "},
    {"provisioning_file", "quorvane-cli provision things thi", "quorvane-cli provision things things.csv "},
    // After "@" the name is completed and the "@" stays.
    {"at_file", "quorvane-cli users get @myt", "quorvane-cli users get @mytok.txt "},
    {"at_file_in_folder", "quorvane-cli things create @dir/su", "quorvane-cli things create @dir/sub.json "},
    {"at_folder", "quorvane-cli users get @di", "quorvane-cli users get @dir/"},
    {"at_file_with_blank", R"(quorvane-cli things create @my\ f)",
     R"(quorvane-cli things create @my\ file.txt )"},
    {"at_file_after_at_in_document", R"(quorvane-cli things update {"name":"a@b"} @myt)",
     R"(quorvane-cli things update {"name":"a@b"} @mytok.txt )"},
    // The program reads the path as it is, and no shell expands "~" after "@": bash and zsh write
    // the home folder out; fish offers nothing (its matching keeps to what was typed).
    {"at_home", "quorvane-cli users get @~/myt", "quorvane-cli users get @{home}/mytok.txt ",
     "quorvane-cli users get @~/myt"},
};

class Completion : public testing::TestWithParam<ShellRow> {
  protected:
    Completion() {
        home.write("mytok.txt", "token\n");
        home.write("my file.txt", "{}");
        home.write("things.csv", "lamp\n");
        fs::create_directories(home.path() / "dir");
        home.write("dir/sub.json", "{}");
        // Kept as the program keeps it: the file its owner's alone, in a folder of its own.
        const fs::path config = home.path() / ".config/quorvane";
        fs::create_directories(config);
        fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
        home.write(".config/quorvane/config.json",
                   R"({"current":"default","profiles":[{"name":"default"},{"name":"production"}]})");
        fs::permissions(config / "config.json", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    // The script as the program prints it.
    std::string script(const std::string& shell) {
        auto r = run_cli({"completion", shell});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    // Starts the shell, types the row's words and a Tab, and returns the line the shell holds.
    std::string complete(Shell shell, const std::string& typed) {
        const fs::path h = home.path();
        const std::string cli_dir = fs::path(QV_CLI_PATH).parent_path().string();
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", h.string()},
            {"PATH", cli_dir + ":/usr/bin:/bin"},
            {"TERM", "xterm"},
            {"LANG", "C.UTF-8"},
            {"ZDOTDIR", h.string()},
            {"XDG_CONFIG_HOME", (h / ".config").string()},
            {"XDG_DATA_HOME", (h / ".local/share").string()},
            {"XDG_CACHE_HOME", (h / ".cache").string()},
        };
        std::string path;
        std::vector<std::string> args;
        switch (shell) {
        case Shell::Bash:
            path = "/bin/bash";
            home.write(
                ".bashrc",
                "source <(quorvane-cli completion bash)\n"
                "PS1='ready> '\n"
                R"(bind -x '"\C-x\C-l": printf "%s" "$READLINE_LINE" > ~/line.tmp && mv ~/line.tmp ~/line')"
                "\n");
            // --rcfile: ~/.bashrc alone, without the system's start-up files.
            args = {"--noprofile", "--rcfile", (h / ".bashrc").string(), "-i"};
            break;
        case Shell::Zsh:
            path = "/usr/bin/zsh";
            fs::create_directories(h / ".zfunc");
            home.write(".zfunc/_quorvane-cli", script("zsh"));
            home.write(".zshrc", "fpath=(~/.zfunc $fpath)\n"
                                 "autoload -U compinit && compinit -u -D\n"
                                 "PROMPT='ready> '\n"
                                 "__qv_line() { print -rn -- $BUFFER > ~/line.tmp && mv ~/line.tmp ~/line }\n"
                                 "zle -N __qv_line\n"
                                 "bindkey '^X^L' __qv_line\n");
            // -d: ~/.zshrc alone, without the system's start-up files.
            args = {"-d", "-i"};
            break;
        case Shell::Fish:
            path = "/usr/bin/fish";
            fs::create_directories(h / ".config/fish/completions");
            home.write(".config/fish/completions/quorvane-cli.fish", script("fish"));
            home.write(".config/fish/config.fish",
                       "function fish_greeting; end\n"
                       "function fish_prompt; echo -n 'ready> '; end\n"
                       "function fish_user_key_bindings\n"
                       "    bind \\cx\\cl 'commandline > ~/line.tmp; and mv ~/line.tmp ~/line'\n"
                       "end\n");
            args = {"-i"};
            break;
        }
        Terminal t(path, args, env, h);
        if (!t.started()) {
            ADD_FAILURE() << "cannot start " << path;
            return {};
        }
        if (!t.await("ready> ", kWait)) {
            ADD_FAILURE() << path << " shows no prompt; the screen:\n" << t.screen();
            return {};
        }
        t.type(typed + "\t");
        t.type("\x18\x0c"); // Ctrl-X Ctrl-L: the line into ~/line
        const fs::path line = h / "line";
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!fs::exists(line) && std::chrono::steady_clock::now() < end)
            t.await("\x01", 50ms); // reads the screen while it waits
        if (!fs::exists(line)) {
            ADD_FAILURE() << path << " wrote no line; the screen:\n" << t.screen();
            return {};
        }
        std::ifstream in(line);
        std::stringstream text;
        text << in.rdbuf();
        std::string got = text.str();
        if (shell == Shell::Fish && got.ends_with('\n')) got.pop_back(); // `commandline` ends its line
        return got;
    }

    std::string expected(const std::string& line) const {
        std::string s = line;
        if (const auto at = s.find("{home}"); at != std::string::npos) s.replace(at, 6, home.path().string());
        return s;
    }

    TempDir home;
};

TEST_P(Completion, Bash) {
    EXPECT_EQ(complete(Shell::Bash, GetParam().typed), expected(GetParam().line));
}

TEST_P(Completion, Zsh) {
    if (!fs::exists("/usr/bin/zsh"))
        GTEST_SKIP() << "zsh is not installed (scripts/install-deps installs it)";
    EXPECT_EQ(complete(Shell::Zsh, GetParam().typed), expected(GetParam().line));
}

TEST_P(Completion, Fish) {
    if (!fs::exists("/usr/bin/fish"))
        GTEST_SKIP() << "fish is not installed (scripts/install-deps installs it)";
    EXPECT_EQ(complete(Shell::Fish, GetParam().typed), expected(GetParam().fish.value_or(GetParam().line)));
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, testing::ValuesIn(kRows), [](const auto& info) {
    return rowName(kRows, info.index, [](const ShellRow& r) { return r.name; });
});

} // namespace
} // namespace qv::test
