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
    // Setting fd to -1 makes a second reset, or the destructor after a reset, do nothing, so a
    // number the system has since reused is never closed by mistake.
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    bool open() {
        int p[2];
        // With O_CLOEXEC the executed program keeps just the copies made by dup2, which don't
        // inherit the flag. A leaked write end would hold back the end of file the readers wait
        // for.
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

// The child's standard streams and the pipe that carries a failed exec's errno back. In pty mode
// standard output is the terminal's master side instead of the out pipe.
struct Streams {
    Pipe in, out, err, exec_err;
    Fd master;
    bool open(bool pty) { return in.open() && err.open() && exec_err.open() && (pty || out.open()); }
    int out_fd(bool pty) const { return pty ? master.fd : out.read.fd; }
    // Once the child runs, the parent keeps only its own ends, so end of file arrives when the child closes.
    void close_child_ends() {
        in.read.reset();
        out.write.reset();
        err.write.reset();
        exec_err.write.reset();
    }
};

// Forks and execs path with its standard streams on s; returns the child's pid, or -1 (the test
// failed) when it cannot fork.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts,
            Streams& s) {
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_environment(opts);
    std::vector<char*> argv = c_strings(argv_s), envp = c_strings(env_s);
    std::string cwd = opts.cwd.string();

    pid_t pid;
    if (opts.pty) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = opts.pty_columns;
        int m = -1;
        pid = forkpty(&m, nullptr, nullptr, &ws);
        if (pid > 0) s.master.fd = m;
    } else {
        pid = fork();
    }
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(errno);
        return -1;
    }
    if (pid > 0) return pid;

    if (opts.pty) {
        // The terminal passes output through unchanged: no "\n" -> "\r\n".
        termios t;
        if (tcgetattr(STDOUT_FILENO, &t) == 0) {
            t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDOUT_FILENO, TCSANOW, &t);
        }
    } else {
        dup2(s.out.write.fd, STDOUT_FILENO);
    }
    dup2(s.in.read.fd, STDIN_FILENO);
    dup2(s.err.write.fd, STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        int e = errno;
        (void)!write(s.exec_err.write.fd, &e, sizeof e);
        _exit(127);
    }
    execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(s.exec_err.write.fd, &e, sizeof e);
    _exit(127);
}

// A child that exits without reading all of its input must not kill the test with SIGPIPE: while
// this lives SIGPIPE is blocked on this thread, and one raised meanwhile is discarded at the end.
class PipeSignalBlocked {
  public:
    PipeSignalBlocked() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
        sigset_t pending_before;
        sigpending(&pending_before);
        was_pending_ = sigismember(&pending_before, SIGPIPE) == 1;
    }
    PipeSignalBlocked(const PipeSignalBlocked&) = delete;
    PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;
    ~PipeSignalBlocked() {
        if (!was_pending_) {
            timespec zero{};
            sigtimedwait(&pipe_set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
    }

  private:
    sigset_t pipe_set_, old_set_;
    bool was_pending_ = false;
};

// Writes as much of the rest of text as the child's input takes now; closes the input once all is
// written or writing fails.
void feed(Fd& in, std::string_view text, std::size_t& fed) {
    ssize_t put = write(in.fd, text.data() + fed, text.size() - fed);
    if (put > 0) fed += static_cast<std::size_t>(put);
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == text.size()) in.reset();
}

// Feeds standard input and reads standard output and error together, so no pipe fills up and
// blocks the child, until both outputs are closed; kills the child when the time limit passes.
void collect(pid_t pid, Streams& s, const RunOptions& opts, RunResult& result) {
    PipeSignalBlocked no_sigpipe;
    fcntl(s.in.write.fd, F_SETFL, O_NONBLOCK);
    int out_fd = s.out_fd(opts.pty);
    std::size_t fed = 0;
    if (opts.stdin_text.empty()) s.in.write.reset();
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
                         {err_open ? s.err.read.fd : -1, POLLIN, 0},
                         {s.in.write.fd, POLLOUT, 0}};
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
        if (fds[2].revents != 0) feed(s.in.write, opts.stdin_text, fed);
    }
}

// Reaps the child and records how it ended; a child that could not exec (its errno on exec_err)
// fails the test.
void wait_for(pid_t pid, const std::string& path, Fd& exec_err, RunResult& result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);

    int exec_errno = 0;
    if (read(exec_err.fd, &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
        ADD_FAILURE() << "cannot run " << path << ": " << std::strerror(exec_errno);
        result.exit_code = -1;
    }
}

} // namespace

RunResult run_process(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts) {
    RunResult result;
    Streams s;
    if (!s.open(opts.pty)) {
        ADD_FAILURE() << "cannot make pipes for " << path;
        return result;
    }
    pid_t pid = spawn(path, args, opts, s);
    if (pid < 0) return result;
    s.close_child_ends();
    collect(pid, s, opts, result);
    wait_for(pid, path, s.exec_err.read, result);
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
