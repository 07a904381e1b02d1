// "-" with standard input on a terminal: a prompt on standard error says what is awaited; a secret
// is not shown as it is typed and ends with its line, a document ends with Ctrl-D.
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace qv::test {
namespace {

struct TerminalRun {
    std::string screen; // everything the terminal showed: prompt, echo and output
    int exit_code = -1;
    int signal = 0;
    bool echo = false; // the terminal echoes input again after the run
};

// What is typed once the screen shows a text (after what the steps before awaited).
struct Step {
    std::string await;
    std::string typed;
};

// Runs the client with standard input, output and error on one pseudo-terminal, typing each step's
// text once the screen shows what it awaits; with `then_signal`, that signal follows the last
// step while the client still reads. `env` is set in the client's environment. Fails the test
// after ten seconds.
TerminalRun onTerminal(const std::vector<std::string>& args, const std::vector<Step>& steps,
                       int then_signal = 0,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv_s{QV_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    TerminalRun run;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The terminal is the child's own, as in a shell: signals typed there reach it.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        close(master);
        close(slave);
        setenv("TERM", "dumb", 1);
        setenv("QUORVANE_CONFIG", "/dev/null/quorvane-tests/config.json", 1);
        unsetenv("QUORVANE_TOKEN");
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The test keeps its end of the terminal open, to see its settings after the child.
    std::size_t step = 0, seen = 0;
    bool ended = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (!ended) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no end in time; the screen so far: " << run.screen;
            kill(pid, SIGKILL);
        }
        ended = waitpid(pid, &status, WNOHANG) == pid;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, ended ? 0 : 50) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            run.screen.append(buf, static_cast<std::size_t>(n));
        }
        if (step < steps.size()) {
            const auto at = run.screen.find(steps[step].await, seen);
            if (at == std::string::npos) continue;
            seen = at + steps[step].await.size();
            const std::string& typed = steps[step].typed;
            (void)!write(master, typed.data(), typed.size());
            if (++step == steps.size() && then_signal != 0) {
                // What was typed is not a whole line: the client still reads when the signal comes.
                usleep(100 * 1000);
                kill(pid, then_signal);
            }
        }
    }
    termios t{};
    run.echo = tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    close(master);
    close(slave);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

constexpr const char* kTokenPrompt = "quorvane-cli: type the token and press Enter (it is not shown): ";

TEST(TerminalInput, ASecretIsPromptedForAndNotShown) {
    RecordingServer srv;
    srv.on("GET", "/users", json_reply(200, R"({"email":"me@example.com"})"));
    auto r = onTerminal({"users", "get", "-", "-m", srv.url()}, {{kTokenPrompt, "t0ken-s3cret\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.screen;
    EXPECT_NE(r.screen.find(kTokenPrompt), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("t0ken-s3cret"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("me@example.com"), std::string::npos) << r.screen;
    EXPECT_EQ(srv.only_request().header("Authorization"), "t0ken-s3cret");
    EXPECT_TRUE(r.echo);
}

TEST(TerminalInput, ADocumentEndsWithCtrlD) {
    RecordingServer srv;
    srv.on("POST", "/things", Reply{.status = 201, .headers = {{"Location", "/things/t1"}}});
    const std::string prompt = "quorvane-cli: type the JSON argument, then Ctrl-D at the start of a line\r\n";
    auto r = onTerminal({"things", "create", "-", "T", "-m", srv.url()},
                        {{prompt, "{\"name\":\n\"lamp\"}\n\x04"}});
    EXPECT_EQ(r.exit_code, 0) << r.screen;
    EXPECT_NE(r.screen.find("created: t1"), std::string::npos) << r.screen;
    EXPECT_EQ(srv.only_request().body, R"({"name":"lamp"})");
}

// Ctrl-C while the secret is typed ends the program as the signal does, and the terminal shows what
// is typed again.
TEST(TerminalInput, AnInterruptedSecretGivesTheEchoBack) {
    RecordingServer srv;
    auto r = onTerminal({"users", "get", "-", "-m", srv.url()}, {{kTokenPrompt, "half"}}, SIGINT);
    EXPECT_EQ(r.signal, SIGINT) << r.screen;
    EXPECT_TRUE(r.echo);
    EXPECT_EQ(r.screen.find("half"), std::string::npos) << r.screen;
    EXPECT_TRUE(srv.requests().empty());
}

// auth login asks for the username (shown as it is typed) and the password (not shown), and saves
// the token; Ctrl-C at the password leaves the terminal echoing and the file unwritten.
TEST(TerminalInput, ALoginAsksForTheUsernameAndThePassword) {
    RecordingServer srv;
    srv.on("POST", "/tokens", json_reply(201, R"({"token":"NEW"})"));
    TempDir dir;
    const std::string file = (dir.path() / "config.json").string();
    const std::string passwordPrompt = "quorvane-cli: password for me@example.com (it is not shown): ";
    auto r = onTerminal({"auth", "login", "-m", srv.url()},
                        {{"quorvane-cli: username: ", "me@example.com\n"}, {passwordPrompt, "pa55-w0rd\n"}},
                        0, {{"QUORVANE_CONFIG", file}});
    EXPECT_EQ(r.exit_code, 0) << r.screen;
    EXPECT_NE(r.screen.find("me@example.com\r\n"), std::string::npos) << r.screen; // the username echoed
    EXPECT_EQ(r.screen.find("pa55-w0rd"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("ok"), std::string::npos) << r.screen;
    EXPECT_EQ(srv.only_request().body, R"({"email":"me@example.com","password":"pa55-w0rd"})");
    EXPECT_TRUE(r.echo);
    EXPECT_TRUE(std::filesystem::exists(file));

    TempDir other;
    const std::string untouched = (other.path() / "config.json").string();
    auto stopped = onTerminal({"auth", "login", "me@example.com", "-m", srv.url()},
                              {{passwordPrompt, "half"}}, SIGINT, {{"QUORVANE_CONFIG", untouched}});
    EXPECT_EQ(stopped.signal, SIGINT) << stopped.screen;
    EXPECT_TRUE(stopped.echo);
    EXPECT_EQ(stopped.screen.find("half"), std::string::npos) << stopped.screen;
    EXPECT_FALSE(std::filesystem::exists(untouched));
    EXPECT_EQ(srv.requests().size(), 1u);
}

} // namespace
} // namespace qv::test
