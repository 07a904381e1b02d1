#include "tests/support/devserver.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qv::test {

namespace {

using namespace std::chrono_literals;

// 300 x 100 ms: the thirty seconds a start (or a stop) may take. Generous, since a loaded machine and
// the sanitizers slow a start down many times over (a --data start recovers its database first); a
// server that is ready ends the wait at once.
constexpr int kPolls = 300;
constexpr auto kPollStep = 100ms;

std::string address(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Waits for the child to end, at most `polls` steps; its exit status, -1 after a signal, or
// nullopt while it still runs.
std::optional<int> reap(pid_t pid, int polls) {
    // Checks polls + 1 times with polls sleeps between: 0 is a single look without waiting, 50 is
    // 51 looks over about five seconds. A waitpid error also gives -1, so callers can't tell it
    // from a death by signal.
    for (int i = 0; i <= polls; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (i < polls) std::this_thread::sleep_for(kPollStep);
    }
    return std::nullopt;
}

} // namespace

DevServer::DevServer(DevServerOptions opts) {
#ifndef QV_DEVSERVER_PATH
    ADD_FAILURE() << "quorvane-devserver is not built";
    (void)opts;
#else
    // The export lines appear in the file, whole, once every service listens: that is the wait.
    const std::string env_path = (dir_.path() / "devserver.env").string();
    std::vector<std::string> args = {QV_DEVSERVER_PATH, "--listen",           address(0), "--reader-listen",
                                     address(0),        "--bootstrap-listen", address(0), "--certs-listen",
                                     address(0),        "--env-file",         env_path};
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    if (opts.open_files != 0) // the shell lowers the limit and becomes the server (same process)
        args.insert(
            args.begin(),
            {"/bin/sh", "-c", "ulimit -n " + std::to_string(opts.open_files) + " && exec \"$0\" \"$@\""});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string log_path = (dir_.path() / "stderr.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string out_path = (dir_.path() / "stdout.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return;
    }

    bool written = false;
    for (int i = 0; i < kPolls && !written; ++i) {
        written = std::filesystem::exists(env_path);
        if (written) break;
        if (auto status = reap(pid_, 0)) {
            pid_ = -1;
            ADD_FAILURE() << "quorvane-devserver ended with status " << *status << ":\n" << log();
            return;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    if (!written) {
        ADD_FAILURE() << "quorvane-devserver wrote no --env-file:\n" << log();
        return;
    }
    // The start line, written before the file, names every address (the certificates' too).
    static const std::regex start_line(
        R"(base (https?://[^,]+), reader (http://[^,]+), bootstrap (http://[^, ]+)(, certs (http://[^ ]+))?)");
    std::smatch m;
    const std::string text = log();
    if (!std::regex_search(text, m, start_line)) {
        ADD_FAILURE() << "quorvane-devserver printed no addresses:\n" << text;
        return;
    }
    base_ = m[1];
    reader_ = m[2];
    bootstrap_ = m[3];
    certs_ = m[5];
    auto cfg = config();
    cfg.TLSVerification = false; // only asks whether it answers; the tests check the certificate
    auto client = sdk::NewSDK(cfg);
    for (int i = 0; i < kPolls && !ready_; ++i) {
        if (client->Version())
            ready_ = true;
        else
            std::this_thread::sleep_for(kPollStep);
    }
    if (!ready_) ADD_FAILURE() << "quorvane-devserver does not answer GET /version:\n" << log();
#endif
}

// The body runs before the members are destroyed, so dir_, which holds the log file, outlives the
// wait for the child.
DevServer::~DevServer() {
    stop();
}

// Returns -1 as well when there is no child, so a second call gives -1 whatever the first
// returned. A child that outlasts the SIGTERM wait is killed, and the second reap collects it so
// that no zombie stays behind.
int DevServer::stop() {
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    auto status = reap(pid_, kPolls);
    if (!status) {
        kill(pid_, SIGKILL);
        status = reap(pid_, kPolls);
        ADD_FAILURE() << "quorvane-devserver did not stop on SIGTERM";
    }
    pid_ = -1;
    ready_ = false;
    return status.value_or(-1);
}

void DevServer::crash() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    reap(pid_, kPolls);
    pid_ = -1;
    ready_ = false;
}

sdk::Config DevServer::config() const {
    return sdk::Config{
        .BaseURL = base_,
        .ReaderURL = reader_,
        .BootstrapURL = bootstrap_,
        .CertsURL = certs_,
        .UsersPrefix = "",
        .ThingsPrefix = "",
        .HTTPAdapterPrefix = "http",
        .BootstrapPrefix = "things",
        .MsgContentType = std::string(sdk::CTJSONSenML),
        .TLSVerification = true,
    };
}

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

std::string DevServer::log() const {
    return slurp(dir_.path() / "stderr.log");
}

std::string DevServer::out() const {
    return slurp(dir_.path() / "stdout.log");
}

} // namespace qv::test
