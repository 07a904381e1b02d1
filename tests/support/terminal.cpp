/*
 * Runs a program in a child process and drives it through the master end of a pseudo-terminal. The
 * constructor opens the terminal pair and forks, and type writes keys to the master. await is the
 * one place output is collected: it loops over read_some, which appends to screen_, so output
 * printed after the last await is not yet in screen().
 */
#include "tests/support/terminal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

Terminal::Terminal(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   const std::filesystem::path& cwd, unsigned short columns) {
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    // execve needs both arrays to end in a null pointer. The entries point into argv_s and env_s,
    // so those vectors must not change from here on.
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [name, value] : env)
        env_s.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();

    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    int slave = -1;
    // Returning here leaves pid_ at -1, so started() is false and the destructor has no child to
    // kill.
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        // TIOCSCTTY needs a session leader without a controlling terminal, hence setsid first.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        // If slave is already 0, 1 or 2, it is itself a standard stream and must stay open.
        if (slave > STDERR_FILENO) close(slave);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held this end open, reads would not fail after the program exits, and await
    // would run to its limit.
    close(slave);
    if (pid_ < 0) pid_ = -1;
}

Terminal::~Terminal() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    if (master_ >= 0) close(master_);
}

void Terminal::type(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool Terminal::read_some(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(wait.count()));
    // A timeout counts as success, since the terminal is still open; the caller watches the
    // deadline.
    if (ready <= 0) return ready == 0 || errno == EINTR;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EINTR; // EIO: every copy of the terminal's other end is closed
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool Terminal::await(std::string_view text, std::chrono::milliseconds limit) {
    if (master_ < 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    // The search starts at the beginning of screen_, so text shown before this call matches at
    // once.
    for (std::size_t from = 0;;) {
        if (screen_.find(text, from) != std::string::npos) return true;
        // Steps back by the text's length to catch a match split between two reads: with 1000
        // bytes shown and a 7-byte text, the next search starts at 993.
        from = screen_.size() > text.size() ? screen_.size() - text.size() : 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!read_some(std::min(left, std::chrono::milliseconds(100)))) return false;
    }
}

} // namespace qv::test
