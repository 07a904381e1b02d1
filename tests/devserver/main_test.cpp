// The development platform's start-up, as a script meets it: every address it cannot take named in
// one report with the way out, and --env-file, which appears whole once every service listens.
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port that another program listens on, while the object lives.
class TakenPort {
  public:
    TakenPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen on a free loopback port";
        port_ = ntohs(a.sin_port);
    }
    ~TakenPort() {
        if (fd_ >= 0) close(fd_);
    }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Three of the four addresses taken: one run names all three, each with its option and the free
// port that is always at hand, and nothing serves.
TEST(Startup, EveryTakenAddressIsNamedWithItsWayOut) {
    const TakenPort base, reader, certs;
    const auto r = run_process(QV_DEVSERVER_PATH,
                               {"--listen", base.address(), "--reader-listen", reader.address(),
                                "--bootstrap-listen", "127.0.0.1:0", "--certs-listen", certs.address()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "quorvane-devserver: cannot listen on " + base.address() +
            " for the base service: Address already in use (move it with --listen HOST:PORT, or take a "
            "free port with --listen 127.0.0.1:0)\n"
            "quorvane-devserver: cannot listen on " +
            reader.address() +
            " for the reader service: Address already in use (move it with --reader-listen HOST:PORT, or "
            "take a free port with --reader-listen 127.0.0.1:0)\n"
            "quorvane-devserver: cannot listen on " +
            certs.address() +
            " for the certs service: Address already in use (move it with --certs-listen HOST:PORT, or "
            "take a free port with --certs-listen 127.0.0.1:0, or turn it off with --certs-listen off)\n");
}

// The status line a loopback port answers a request with ("" when it accepts no connection or says
// nothing within ten seconds).
std::string statusLine(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            pollfd p{fd, POLLIN, 0};
            char buf[512];
            while (got.find("\r\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    close(fd);
    return got.substr(0, got.find("\r\n"));
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The moment the file is there, it holds the export lines that standard output shows, and each of
// the four services answers; no partial file is left beside it, and a clean stop removes it.
TEST(Startup, EnvFileAppearsWholeOnceEveryServiceListens) {
    const TempDir dir;
    const fs::path env = dir.path() / "devserver.env", out = dir.path() / "out", log = dir.path() / "log";
    std::vector<std::string> args = {QV_DEVSERVER_PATH, "--quiet",     "--listen",           "127.0.0.1:0",
                                     "--reader-listen", "127.0.0.1:0", "--bootstrap-listen", "127.0.0.1:0",
                                     "--certs-listen",  "127.0.0.1:0", "--env-file",         env.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto end = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    bool ended = false;
    while (!fs::exists(env) && !ended && std::chrono::steady_clock::now() < end) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(5ms);
    }
    if (!fs::exists(env)) {
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        FAIL() << "no --env-file; the log:\n" << slurp(log);
    }
    // Looked at first, before anything else can have happened.
    std::vector<std::string> answers;
    const std::string text = slurp(log);
    static const std::regex ports(R"(base http://127.0.0.1:(\d+), reader http://127.0.0.1:(\d+), )"
                                  R"(bootstrap http://127.0.0.1:(\d+), certs http://127.0.0.1:(\d+))");
    std::smatch m;
    const bool named = std::regex_search(text, m, ports);
    for (int i = 1; named && i <= 4; ++i)
        answers.push_back(statusLine(std::stoi(m[i])));
    const std::string written = slurp(env);

    EXPECT_TRUE(named) << text;
    EXPECT_EQ(answers.size(), 4u);
    for (const std::string& a : answers)
        EXPECT_TRUE(a.starts_with("HTTP/1.1 ")) << a;
    EXPECT_TRUE(answers.empty() || answers.front() == "HTTP/1.1 200 OK") << answers.front();
    EXPECT_EQ(written, slurp(out));
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
    EXPECT_TRUE(
        written.starts_with("export QUORVANE_URL=http://127.0.0.1:" + (named ? m[1].str() : std::string())));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"devserver.env", "log", "out"}));

    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(env));
}

// A file that cannot be written: the error names it, and nothing goes on serving.
TEST(Startup, AnEnvFileThatCannotBeWrittenIsAnError) {
    const TempDir dir;
    const std::string path = (dir.path() / "no-such-folder" / "devserver.env").string();
    const auto r = run_process(QV_DEVSERVER_PATH, {"--quiet", "--listen", "127.0.0.1:0", "--reader-listen",
                                                   "127.0.0.1:0", "--bootstrap-listen", "127.0.0.1:0",
                                                   "--certs-listen", "off", "--env-file", path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("quorvane-devserver: cannot write " + path + ".part-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": No such file or directory\n"), std::string::npos) << r.err;
}

} // namespace
} // namespace qv::test
