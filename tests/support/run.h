// Runs a program (usually the built CLI) as a user would and captures what it printed.
//
//   auto r = qv::test::run_cli({"things", "get", "all", "TOKEN", "-m", srv.url()});
//   EXPECT_EQ(r.exit_code, 0);
//   EXPECT_EQ(r.out, "\n{...}\n\n");
//   EXPECT_EQ(r.err, "");
//
//   auto t = qv::test::run_cli({"version", "-m", srv.url()}, {.pty = true});  // colour on a terminal
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct RunOptions {
    // Environment: the test's own, minus the proxy variables (http_proxy, HTTPS_PROXY, all_proxy,
    // no_proxy, ... in both cases) and NO_COLOR, with QUORVANE_CONFIG naming no file and
    // QUORVANE_TOKEN and QUORVANE_PROFILE unset (the tester's saved login stays out), minus unset_env, with
    // TERM set to term (removed when term is nullopt), then with env added (replacing variables of the same
    // name).
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset_env;
    std::optional<std::string> term = "xterm";
    // Standard input: these bytes, then end of file (no text: end of file at once).
    std::string stdin_text;
    // Standard output on a pseudo-terminal (24 rows of pty_columns, output post-processing off, so
    // "\n" stays "\n");
    // standard error and input stay pipes. Otherwise standard output is a pipe.
    bool pty = false;
    // The pseudo-terminal's width in columns.
    unsigned short pty_columns = 80;
    // Working directory of the child (empty: the test's own).
    std::filesystem::path cwd;
    // The child is killed after this many seconds and the test fails.
    int time_limit_s = 20;
};

struct RunResult {
    std::string out;        // everything written to standard output (the terminal in pty mode)
    std::string err;        // everything written to standard error
    int exit_code = -1;     // exit status, -1 when killed by a signal or not started
    int signal = 0;         // the signal that ended the child, 0 when it exited
    bool timed_out = false; // killed after time_limit_s (the test has been failed already)
};

// Runs path with argv {path, args...}. Fails the test if the program cannot be started or does not
// end in time. Does not search PATH.
RunResult run_process(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opts = {});

// Runs the built quorvane-cli with the arguments.
RunResult run_cli(const std::vector<std::string>& args, const RunOptions& opts = {});

} // namespace qv::test
