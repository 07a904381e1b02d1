// What an exchange shows on standard error: the QUORVANE_DEBUG trace (never a credential) and the
// progress line of a slow exchange (only on a terminal, never on standard output or a pipe).
#include "pkg/http/client.h"
#include "pkg/http/trace.h"
#include "pkg/text/text.h"
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv::http {
namespace {

using test::RecordingServer;
using test::Reply;
using test::run_cli;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "SECRET-thing-key-123";
const std::string kPassword = "SECRET-url-password";

class Trace : public testing::Test {
  protected:
    Trace() { srv.otherwise(Reply{.status = 202, .headers = {{"Set-Cookie", "session=SECRET-cookie"}}}); }
    // `messages send` as the thing, against a URL that carries credentials of its own.
    test::RunResult send(std::string debug) {
        std::string url = srv.url();
        url.insert(url.find("//") + 2, "user:" + kPassword + "@");
        return run_cli({"messages", "send", "ch", R"({"v":1})", kKey, "-m", url},
                       {.env = {{"QUORVANE_DEBUG", std::move(debug)}}});
    }
    RecordingServer srv;
};

TEST_F(Trace, OneLinePerExchange) {
    auto r = send("1");
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::regex line("debug: POST http://\\[redacted\\]@127\\.0\\.0\\.1:" + std::to_string(srv.port()) +
                          "/http/channels/ch/messages 202 Accepted, [0-9]+\\.[0-9] ms, "
                          "request body 7 bytes, response body 0 bytes\n");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    EXPECT_EQ(srv.only_request().header("Authorization"), kKey); // the trace changes nothing sent
}

TEST_F(Trace, HeadersAreShownWithCredentialsRedacted) {
    auto r = send("headers");
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_THAT(r.err, HasSubstr("debug: > POST /http/channels/ch/messages HTTP/1.1\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: > Authorization: [redacted]\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: > Content-Type: application/senml+json\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: < 202 Accepted\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: < Set-Cookie: [redacted]\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("SECRET")));
    EXPECT_THAT(r.err, Not(HasSubstr("Basic"))); // nor the URL's credentials in another form
}

TEST_F(Trace, NothingWithoutTheVariable) {
    auto r = send("");
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Trace, AFailedExchangeIsTracedToo) {
    auto r = run_cli({"version", "-m", "http://127.0.0.1:" + std::to_string(test::unused_port())},
                     {.env = {{"QUORVANE_DEBUG", "1"}}});
    EXPECT_THAT(r.err, testing::StartsWith("debug: GET http://127.0.0.1:"));
    EXPECT_THAT(r.err, HasSubstr("/version failed ("));
}

using namespace std::chrono_literals;

// A service on a free loopback port that takes its time, one connection after the other: it reads
// a request's body `chunk` bytes at a time with `pause` between the reads (its receive buffer kept
// small, so that the sender feels it), waits `wait`, then answers 202 or, with `answer` false,
// closes the connection without a word. Stops at once when destroyed, wherever it is.
class SlowService {
  public:
    struct Pace {
        std::size_t chunk = 128 << 10;
        std::chrono::milliseconds pause = 25ms;
        std::chrono::milliseconds wait = 1500ms;
        bool answer = true;
    };
    explicit SlowService(Pace pace) : pace_(pace) {
        EXPECT_EQ(::pipe(stop_), 0);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 32 << 10;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowService() {
        char b = 0;
        (void)!::write(stop_[1], &b, 1);
        thread_.join();
        for (int fd : {listen_fd_, stop_[0], stop_[1]})
            ::close(fd);
    }
    SlowService(const SlowService&) = delete;
    SlowService& operator=(const SlowService&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    // Waits until `fd` is readable (true) or the service stops or `limit` passes (false).
    bool ready(int fd, std::chrono::milliseconds limit) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(limit.count()));
        return n > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & POLLIN) != 0;
    }
    bool stopped(std::chrono::milliseconds d) {
        pollfd fds[1] = {{stop_[0], POLLIN, 0}};
        return ::poll(fds, 1, static_cast<int>(d.count())) > 0;
    }
    void serve() {
        while (ready(listen_fd_, 60s)) {
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            bool go_on = handle(conn);
            ::close(conn);
            if (!go_on) return;
        }
    }
    bool handle(int conn) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!ready(conn, 20s)) return false;
            char c = 0;
            if (::read(conn, &c, 1) <= 0) return true; // a byte at a time: the body is left unread
            head += c;
        }
        const std::string lower = text::lower(head);
        std::size_t left = 0;
        if (auto at = lower.find("content-length:"); at != std::string::npos)
            left = std::stoull(lower.substr(at + 15));
        if (lower.find("expect: 100-continue") != std::string::npos)
            (void)!::write(conn, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        std::vector<char> chunk(pace_.chunk);
        while (left > 0) {
            if (!ready(conn, 20s)) return false;
            ssize_t n = ::read(conn, chunk.data(), std::min(left, chunk.size()));
            if (n <= 0) return true;
            left -= static_cast<std::size_t>(n);
            if (stopped(pace_.pause)) return false;
        }
        if (stopped(pace_.wait)) return false;
        if (pace_.answer) {
            const std::string_view reply =
                "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(conn, reply.data(), reply.size());
        }
        return true;
    }

    Pace pace_;
    int listen_fd_ = -1, stop_[2] = {-1, -1}, port_ = -1;
    std::thread thread_;
};

// The lines drawn, in order: what lies between the erasing sequences.
std::vector<std::string> drawnLines(const std::string& terminal) {
    std::vector<std::string> lines;
    const std::string erase = "\r\x1b[K";
    for (std::size_t at = terminal.find(erase); at != std::string::npos;) {
        std::size_t next = terminal.find(erase, at + erase.size());
        std::string line =
            terminal.substr(at + erase.size(), next == std::string::npos ? next : next - at - erase.size());
        if (!line.empty()) lines.push_back(line);
        at = next;
    }
    return lines;
}

TEST(Progress, NeverWhenStandardErrorIsAPipe) {
    SlowService slow({.wait = 1500ms});
    auto r = run_cli({"version", "-m", slow.url()});
    EXPECT_EQ(r.err, "");
    // Large uploads: tests/cli/jsonargs_test.cpp (a large document from a file).
}

// Standard error of this process on a pseudo-terminal for the life of the object.
class StderrOnTerminal {
  public:
    StderrOnTerminal() {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(slave_, STDERR_FILENO);
    }
    ~StderrOnTerminal() {
        restore();
        ::close(master_);
    }
    StderrOnTerminal(const StderrOnTerminal&) = delete;
    StderrOnTerminal& operator=(const StderrOnTerminal&) = delete;

    // Puts standard error back and returns what was written to the terminal.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            ::close(slave_);
            saved_ = -1;
        }
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;)
            got_.append(buf, static_cast<std::size_t>(n));
        return got_;
    }

  private:
    int master_ = -1, slave_ = -1, saved_ = -1;
    std::string got_;
};

// A slow exchange on a terminal: while a body goes out the amount sent moves, then the wait for
// the service is shown, and the line is erased at the end, after an answer and after a failure
// alike. (The terminal keeps what was written; the test reads it once the exchange is over.)
struct ProgressRow {
    std::string name;
    bool body, answer;
};

void PrintTo(const ProgressRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<ProgressRow> kProgressRows = {
    {"a body answered after a wait", true, true},
    {"no body, the connection closed after a wait", false, false},
};

class SlowExchange : public testing::TestWithParam<ProgressRow> {};

TEST_P(SlowExchange, MovesWhileTheBodyGoesOutThenShowsTheWaitAndIsErased) {
    const ProgressRow& c = GetParam();
    ::unsetenv("QUORVANE_DEBUG");
    ::setenv("TERM", "xterm", 1);
    const std::string upload(std::size_t{6} << 20, 'u');
    SlowService slow({.wait = 1500ms, .answer = c.answer});
    StderrOnTerminal term;
    {
        Client client; // reads the settings: standard error is a terminal now
        auto resp = client.send(Request{.method = c.body ? "POST" : "GET",
                                        .url = slow.url() + "/up",
                                        .body = c.body ? upload : std::string_view(),
                                        .has_body = c.body,
                                        .headers = {{"Content-Type", "application/json"}}});
        EXPECT_EQ(static_cast<bool>(resp), c.answer);
    }
    const std::string got = term.restore();
    EXPECT_THAT(got, testing::StartsWith("\r\x1b[K"));
    EXPECT_THAT(got, testing::EndsWith("\r\x1b[K")); // the last thing written erases the line
    std::vector<std::string> sending, waiting;
    for (const auto& line : drawnLines(got)) {
        EXPECT_THAT(line, Not(HasSubstr("\n")));
        (line.starts_with("sending ") ? sending : waiting).push_back(line);
    }
    if (c.body) {
        // Two different amounts at least, all of the same total.
        ASSERT_GE(sending.size(), 2u) << got;
        EXPECT_NE(sending.front(), sending.back());
        for (const auto& line : sending)
            EXPECT_THAT(line, HasSubstr(" of 6.0 MiB")) << line;
    } else {
        EXPECT_TRUE(sending.empty()) << got;
    }
    ASSERT_FALSE(waiting.empty()) << got;
    for (const auto& line : waiting)
        EXPECT_THAT(line, testing::StartsWith("waiting for the service, ")) << line;
}

INSTANTIATE_TEST_SUITE_P(Progress, SlowExchange, testing::ValuesIn(kProgressRows), [](const auto& info) {
    return test::rowName(kProgressRows, info.index, [](const ProgressRow& r) { return r.name; });
});

TEST(Progress, NoneForAQuickExchange) {
    ::unsetenv("QUORVANE_DEBUG");
    ::setenv("TERM", "xterm", 1);
    RecordingServer srv;
    srv.otherwise(Reply{.status = 200, .body = std::string(std::size_t{5} << 20, 'x')});
    StderrOnTerminal term;
    {
        Client client;
        auto resp = client.send(Request{.method = "GET", .url = srv.url() + "/quick"});
        ASSERT_TRUE(resp) << resp.error().text();
    }
    EXPECT_EQ(term.restore(), "");
}

// SIGINT or SIGTERM while the line is shown: the line is erased, and the program ends by the signal
// as it would have without the line.
struct SignalRow {
    std::string name;
    int sig;
};

void PrintTo(const SignalRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<SignalRow> kSignals = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

class SignalWhileShown : public testing::TestWithParam<SignalRow> {};

TEST_P(SignalWhileShown, ErasesTheLineAndEndsTheProgram) {
    const int sig = GetParam().sig;
    SlowService slow({.wait = 60s});
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TERM", "xterm", 1);
        ::unsetenv("QUORVANE_DEBUG");
        const std::string url = slow.url();
        ::execl(QV_CLI_PATH, QV_CLI_PATH, "version", "-m", url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string got;
    char buf[4096];
    bool shown = false, sent = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break; // EIO once the child has gone
            got.append(buf, static_cast<std::size_t>(n));
        }
        shown = shown || got.find("waiting for the service, ") != std::string::npos;
        if (shown && !sent) {
            ::kill(pid, sig);
            sent = true;
        }
    }
    int status = 0;
    if (!sent) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(shown) << got;
    ASSERT_TRUE(WIFSIGNALED(status)) << got;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_THAT(got, testing::EndsWith("\r\x1b[K")) << got;
}

INSTANTIATE_TEST_SUITE_P(Progress, SignalWhileShown, testing::ValuesIn(kSignals), [](const auto& info) {
    return test::rowName(kSignals, info.index, [](const SignalRow& r) { return r.name; });
});

} // namespace
} // namespace qv::http

namespace qv::http {
namespace {

// User information is hidden in every URL shown, with or without a scheme, also in URL headers.
TEST(Redaction, URLHeadersShowNoUserInformation) {
    EXPECT_EQ(trace_header("location", "http://bob:hunter2@h/"), "location: http://[redacted]@h/");
}

} // namespace
} // namespace qv::http
