#include "tests/support/run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace qv::test {

namespace {

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    bool open() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        read.fd = p[0];
        write.fd = p[1];
        return true;
    }
};

std::vector<std::string> child_environment(const RunOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "NO_COLOR"})
        env.erase(name);
    // The tester's own saved logins never change a result: no file, no token, no profile, unless
    // the test sets them.
    env["QUORVANE_CONFIG"] = "/dev/null/quorvane-tests/config.json";
    env.erase("QUORVANE_TOKEN");
    env.erase("QUORVANE_PROFILE");
    for (const auto& name : opts.unset_env)
        env.erase(name);
    if (opts.term)
        env["TERM"] = *opts.term;
    else
        env.erase("TERM");
    for (const auto& [k, v] : opts.env)
        env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string describe(const std::string& path, const std::vector<std::string>& args) {
    std::string s = path;
    for (const auto& a : args)
        s += " '" + a + "'";
    return s;
}

} // namespace

RunResult run_process(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts) {
    RunResult result;
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_environment(opts);
    std::vector<char*> argv = c_strings(argv_s), envp = c_strings(env_s);
    std::string cwd = opts.cwd.string();

    Pipe in, out, err, exec_err;
    if (!in.open() || !err.open() || !exec_err.open() || (!opts.pty && !out.open())) {
        ADD_FAILURE() << "cannot make pipes for " << path;
        return result;
    }

    Fd master;
    pid_t pid;
    if (opts.pty) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = opts.pty_columns;
        int m = -1;
        pid = forkpty(&m, nullptr, nullptr, &ws);
        if (pid > 0) master.fd = m;
    } else {
        pid = fork();
    }
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(errno);
        return result;
    }

    if (pid == 0) {
        if (opts.pty) {
            // The terminal passes output through unchanged: no "\n" -> "\r\n".
            termios t;
            if (tcgetattr(STDOUT_FILENO, &t) == 0) {
                t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
                t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
                tcsetattr(STDOUT_FILENO, TCSANOW, &t);
            }
        } else {
            dup2(out.write.fd, STDOUT_FILENO);
        }
        dup2(in.read.fd, STDIN_FILENO);
        dup2(err.write.fd, STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!write(exec_err.write.fd, &e, sizeof e);
            _exit(127);
        }
        execve(path.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!write(exec_err.write.fd, &e, sizeof e);
        _exit(127);
    }

    in.read.reset();
    out.write.reset();
    err.write.reset();
    exec_err.write.reset();

    // A child that exits without reading all of its input must not kill the test with SIGPIPE:
    // block it on this thread while feeding, and discard one raised meanwhile.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending_before;
    sigpending(&pending_before);
    bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;

    // Feed stdin and read stdout and stderr together, so no pipe fills up and blocks the child.
    fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
    int out_fd = opts.pty ? master.fd : out.read.fd;
    std::size_t fed = 0;
    if (opts.stdin_text.empty()) in.write.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.time_limit_s);
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out_open ? out_fd : -1, POLLIN, 0},
                         {err_open ? err.read.fd : -1, POLLIN, 0},
                         {in.write.fd, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            // EIO on the terminal's master side means the child has closed the terminal.
            if (got <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
        }
        if (fds[2].revents != 0) {
            ssize_t put = write(in.write.fd, opts.stdin_text.data() + fed, opts.stdin_text.size() - fed);
            if (put > 0) fed += static_cast<std::size_t>(put);
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == opts.stdin_text.size())
                in.write.reset();
        }
    }

    if (!was_pending) {
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);

    int exec_errno = 0;
    if (read(exec_err.read.fd, &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
        ADD_FAILURE() << "cannot run " << path << ": " << std::strerror(exec_errno);
        result.exit_code = -1;
    }
    if (result.timed_out)
        ADD_FAILURE() << describe(path, args) << " did not end within " << opts.time_limit_s
                      << " s and was killed; output so far:\n"
                      << result.out << "\nstderr so far:\n"
                      << result.err;
    return result;
}

RunResult run_cli(const std::vector<std::string>& args, const RunOptions& opts) {
    return run_process(QV_CLI_PATH, args, opts);
}

} // namespace qv::test
