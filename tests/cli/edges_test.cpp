// The client at its edges: services that never stop sending, never answer or answer with hostile
// bytes, redirects, odd path values, numbers beyond a double, a full disk and bad settings. Each row
// runs the command tree against a server in this test and checks what the user sees: in process,
// or as the built program where the environment, the streams or time-outs set in the environment
// are part of the case.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server whose answer is a function of the connection: it may stream without end, drip or stall.
// Each connection's request head is recorded; writes end when the client goes away.
class ScriptServer {
  public:
    using Serve = std::function<void(ScriptServer&, int fd)>;
    explicit ScriptServer(Serve serve) : serve_(std::move(serve)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_, 8), 0);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        EXPECT_EQ(::pipe(stop_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptServer() {
        stopping_ = true;
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // Writes all of s; false once the client is gone or the server stops.
    bool send(int fd, std::string_view s) {
        while (!s.empty() && !stopping_) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, 1000) <= 0) continue;
            if (p[1].revents != 0) return false;
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return !stopping_;
    }
    // Waits until the client closes the connection or the server stops (at most `limit`).
    void hold(int fd, std::chrono::milliseconds limit = 30s) {
        const auto end = Clock::now() + limit;
        char buf[4096];
        while (!stopping_ && Clock::now() < end) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            if (p[1].revents != 0) return;
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }

  private:
    void run() {
        while (!stopping_) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, 1000) <= 0) continue;
            if (p[1].revents != 0) return;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                requests_.push_back(head);
            }
            serve_(*this, fd);
            ::close(fd);
        }
    }

    Serve serve_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                          "Transfer-Encoding: chunked\r\n";

// A gzip stream of zeros without end: a few kilobytes on the wire inflate to megabytes.
void gzipBomb(ScriptServer& s, int fd) {
    if (!s.send(fd, std::string(kChunkedHead) + "Content-Encoding: gzip\r\n\r\n")) return;
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), out(1 << 16, '\0');
    for (int i = 0; i < 4096; ++i) { // at most 4 GiB inflated: bounded, far past every cap here
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        std::string piece;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_NO_FLUSH);
            piece.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_in > 0);
        if (!piece.empty() && !s.send(fd, chunk(piece))) break;
    }
    deflateEnd(&z);
}

// A chunked JSON string without end.
void endless(ScriptServer& s, int fd) {
    if (!s.send(fd, std::string(kChunkedHead) + "\r\n" + chunk("\""))) return;
    const std::string piece = chunk(std::string(1 << 16, 'a'));
    for (int i = 0; i < 65536 && s.send(fd, piece); ++i) { // bounded: 4 GiB
    }
}

// Accepts, reads the request and never answers.
void stall(ScriptServer& s, int fd) {
    s.hold(fd);
}

// The head, then one byte of the body every 200 ms: never idle, never done.
void drip(ScriptServer& s, int fd) {
    if (!s.send(fd, std::string(kChunkedHead) + "\r\n")) return;
    for (int i = 0; i < 300 && s.send(fd, chunk(" ")); ++i)
        std::this_thread::sleep_for(200ms);
}

// A head announcing a long body, then one byte of it every 1.5 s: never silent for the idle window
// of 3 s, but under a byte a second on average, which counts as idle too.
void trickle(ScriptServer& s, int fd) {
    if (!s.send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"))
        return;
    for (int i = 0; i < 40 && s.send(fd, " "); ++i)
        std::this_thread::sleep_for(1500ms);
}

using ::testing::HasSubstr;
using ::testing::Not;

// Services that stream, drip or stall: the caps and time-outs end the run with an error line that
// names the variable, in a few seconds.
struct StallCase {
    const char* name;
    ScriptServer::Serve serve;
    std::vector<std::string> args; // the server's URL is added with -m
    std::vector<std::pair<std::string, std::string>> env;
    std::string out; // a part of standard output
    std::chrono::seconds within;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

// One test per row, so that the rows wait for their time-outs side by side.
const std::vector<StallCase> kStallCases = {
    {"gzip bomb",
     gzipBomb,
     {"version"},
     {{"QUORVANE_MAX_BODY", "1M"}},
     "response body larger than 1M (QUORVANE_MAX_BODY)",
     10s},
    {"endless body",
     endless,
     {"things", "get", "all", "T"},
     {{"QUORVANE_MAX_BODY", "64k"}},
     "response body larger than 64K (QUORVANE_MAX_BODY)",
     10s},
    {"stall, whole exchange", stall, {"version"}, {{"QUORVANE_TIMEOUT", "1.5"}}, "(QUORVANE_TIMEOUT)", 5s},
    {"stall, idle",
     stall,
     {"version"},
     {{"QUORVANE_IDLE_TIMEOUT", "1"}},
     "no data moved for 1 s (QUORVANE_IDLE_TIMEOUT)",
     5s},
    {"drip",
     drip,
     {"version"},
     {{"QUORVANE_IDLE_TIMEOUT", "1"}, {"QUORVANE_TIMEOUT", "2"}},
     "(QUORVANE_TIMEOUT)",
     6s},
    // The message depends on whether a pause outlasted the window (a loaded machine), so only the
    // variable is compared; without the average rule the exchange would run for a minute.
    {"trickle", trickle, {"version"}, {{"QUORVANE_IDLE_TIMEOUT", "3"}}, "(QUORVANE_IDLE_TIMEOUT)", 25s},
    // An update needs only the status: the endless body after it is not read.
    {"update answered with an endless body",
     endless,
     {"things", "update", R"({"id":"x"})", "T"},
     {},
     "\nok\n\n",
     5s},
};

class StreamOrStall : public testing::TestWithParam<StallCase> {};

TEST_P(StreamOrStall, EndsWithAnErrorLineInTime) {
    const StallCase& c = GetParam();
    ScriptServer srv(c.serve);
    auto args = c.args;
    args.insert(args.end(), {"-m", srv.url()});
    const auto start = Clock::now();
    auto r = run_cli(args, {.env = c.env, .time_limit_s = 30});
    EXPECT_LT(Clock::now() - start, c.within);
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, c.out == "\nok\n\n" ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Edges, StreamOrStall, testing::ValuesIn(kStallCases), [](const auto& info) {
    return rowName(kStallCases, info.index, [](const StallCase& c) { return c.name; });
});

// Command lines whose values would reach another resource, cut the URL or change its meaning.
// Values in URLs stay what they are: each case's words (before -m) and the target sent.
struct URLCase {
    const char* name;
    std::vector<std::string> args;
    std::string target;
};

void PrintTo(const URLCase& c, std::ostream* os) {
    *os << c.name << ": " << c.target;
}

const std::vector<URLCase> kURLCases = {
    {"dot dot in an identifier", {"things", "delete", "../channels/CH", "T"}, "/things/..%2Fchannels%2FCH"},
    {"whole dot dot", {"things", "get", "..", "T"}, "/things/%2E%2E"},
    {"whole dot", {"things", "get", ".", "T"}, "/things/%2E"},
    {"space", {"things", "get", "a b", "T"}, "/things/a%20b"},
    {"hash and question mark", {"things", "get", "a#b?c", "T"}, "/things/a%23b%3Fc"},
    {"percent", {"things", "get", "%41", "T"}, "/things/%2541"},
    {"UTF-8 and a control", {"things", "get", "caf\xc3\xa9\x01", "T"}, "/things/caf%C3%A9%01"},
    {"name query value",
     {"channels", "get", "all", "T", "-n", "a b#c+d&e=f"},
     "/channels?offset=0&limit=100&name=a%20b%23c%2Bd&e=f"},
    {"thing and channel identifiers",
     {"things", "disconnect", "t/1", "c?2", "T"},
     "/channels/c%3F2/things/t%2F1"},
    {"subtopic levels",
     {"messages", "send", "ch.a/b.c d", "{}", "K"},
     "/http/channels/ch/messages/a/b/c%20d"},
};

class ValueInURL : public testing::TestWithParam<URLCase> {};

TEST_P(ValueInURL, KeepsItsMeaning) {
    RecordingServer srv;
    auto args = GetParam().args;
    args.insert(args.end(), {"-m", srv.url()});
    auto r = run_app(args);
    // The command's own request comes first (after a not-found, disconnect asks once more whether
    // the "channel" is a thing).
    const auto sent = srv.requests();
    ASSERT_FALSE(sent.empty()) << r.out;
    EXPECT_EQ(sent.front().target, GetParam().target) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Edges, ValueInURL, testing::ValuesIn(kURLCases), [](const auto& info) {
    return rowName(kURLCases, info.index, [](const URLCase& c) { return c.name; });
});

// Numbers beyond a double and integers beyond 64 bits, in responses and in arguments.
TEST(Edges, Numbers) {
    RecordingServer srv;
    srv.on(
        "GET", "/things/big",
        json_reply(200, R"({"id":"big","metadata":{"n":123456789012345678901234567890,"z":-0,"t":1e-400}})"));
    srv.on("GET", "/things/inf", json_reply(200, R"({"id":"inf","metadata":{"n":-1e400}})"));
    srv.on("GET", "/things/c1", json_reply(200, "{\"id\":\"\xc2\x85\xc2\x9b[31m\x7f\"}"));
    srv.otherwise(Reply{.status = 201, .headers = {{"Location", "/things/new"}}});

    auto r = run_app({"things", "get", "big", "T", "-m", srv.url()});
    EXPECT_THAT(r.out, HasSubstr("\"n\": 123456789012345678901234567890"));
    EXPECT_THAT(r.out, HasSubstr("\"z\": 0"));
    EXPECT_THAT(r.out, HasSubstr("\"t\": 0"));
    EXPECT_EQ(r.exit_code, 0);

    r = run_app({"things", "get", "inf", "T", "-m", srv.url()});
    EXPECT_EQ(r.out, "\njson: key \"metadata\": number out of range\n\n");
    EXPECT_EQ(r.exit_code, 1);

    // C1 controls in a response string print escaped, like C0.
    r = run_app({"things", "get", "c1", "T", "-m", srv.url()});
    EXPECT_THAT(r.out, HasSubstr(R"("id": "\u0085\u009b[31m\u007f")"));

    srv.clear_requests();
    r = run_app({"things", "create", R"({"name":"a","metadata":{"n":-123456789012345678901234567890}})", "T",
                 "-m", srv.url()});
    EXPECT_EQ(r.out, "\ncreated: new\n\n");
    EXPECT_EQ(srv.only_request().body, R"({"name":"a","metadata":{"n":-123456789012345678901234567890}})");

    srv.clear_requests();
    r = run_app({"things", "create", R"({"name":"a","metadata":{"n":1e400}})", "T", "-m", srv.url()});
    EXPECT_EQ(r.out, "\njson: key \"metadata\": number out of range\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());
}

// Redirects: only to http and https, never from https down to http.
TEST(Edges, Redirects) {
    RecordingServer plain;
    RecordingServer tls({.tls = true});
    tls.on("POST", "/tokens", Reply{.status = 307, .headers = {{"Location", plain.url() + "/tokens"}}});
    auto r = run_app({"users", "token", "a@example.com", "secret-pw", "-i", "-m",
                      "https://127.0.0.1:" + std::to_string(tls.port())});
    EXPECT_THAT(r.out, HasSubstr("refusing to follow a redirect from https to http"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(plain.requests().empty()) << "the password went out in clear text";

    // The password in the body of a token request never goes to another origin.
    RecordingServer base, elsewhere;
    base.on("POST", "/tokens",
            Reply{.status = 307,
                  .headers = {{"Location",
                               "http://user:pw@localhost:" + std::to_string(elsewhere.port()) + "/tokens"}}});
    elsewhere.otherwise(Reply{.status = 201, .body = R"({"token":"stolen"})"});
    r = run_app({"users", "token", "a@example.com", "secret-pw", "-m", base.url()});
    EXPECT_EQ(r.out, "\nPOST " + base.url() +
                         "/tokens: refusing to send the request body to another origin on a 307 redirect "
                         "(http://[redacted]@localhost:" +
                         std::to_string(elsewhere.port()) + "/tokens)\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(elsewhere.requests().empty()) << "the password went to another origin";

    RecordingServer srv;
    srv.on("GET", "/version", Reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1:1/version"}}});
    r = run_app({"version", "-m", srv.url()});
    EXPECT_THAT(r.out, HasSubstr("\nGET " + srv.url() + "/version: "));
    EXPECT_THAT(r.out, HasSubstr("ftp"));
    EXPECT_EQ(r.exit_code, 1);
}

// What reaches the terminal: credentials redacted, bytes from a service escaped, also in the trace.
TEST(Edges, SecretsAndEscapes) {
    const std::string url = "alice:s3cret@127.0.0.1:" + std::to_string(unused_port());
    auto r = run_cli({"version", "-m", url}, {.env = {{"QUORVANE_DEBUG", "headers"}}});
    EXPECT_THAT(r.out, HasSubstr("[redacted]@127.0.0.1"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
    EXPECT_EQ(r.exit_code, 1);

    RawServer srv("HTTP/1.1 404 \x1b[31mred\x9b\r\nX-Evil: \x1b]0;t\x07\r\nContent-Length: 0\r\n\r\n");
    r = run_cli({"version", "-m", srv.url()}, {.env = {{"QUORVANE_DEBUG", "headers"}}});
    EXPECT_EQ(r.out, "\nfailed to fetch version : 404 \\x1b[31mred\\x9b\n\n");
    EXPECT_THAT(r.err, HasSubstr("debug: < X-Evil: \\x1b]0;t\\x07\n"));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\x9b'), std::string::npos);

    // A string from a service that starts with the byte 0xFF is a string like any other: it prints
    // with U+FFFD for the byte and its escapes kept, never as the digits of a number.
    RecordingServer strings;
    strings.on("GET", "/version", json_reply(200, "{\"version\":\"\xFF\\u001b[2J9\"}"));
    r = run_cli({"version", "-m", strings.url()});
    EXPECT_EQ(r.out, "\n\"\xEF\xBF\xBD\\u001b[2J9\"\n\n");
    EXPECT_EQ(r.exit_code, 0);
}

// Inputs read through @PATH, "-" and provisioning files stop at the cap (QUORVANE_MAX_BODY, 1K
// here); nothing is sent. {csv} stands for a provisioning file of 3000 bytes.
struct CapRow {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string out;
};

void PrintTo(const CapRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<CapRow> kCapRows = {
    {"a JSON argument file",
     {"things", "create", "@/dev/zero", "T"},
     "",
     "\nJSON argument file \"/dev/zero\" is larger than 1K (QUORVANE_MAX_BODY)\n\n"},
    {"a JSON argument from standard input",
     {"things", "create", "-", "T"},
     std::string(2048, ' ') + "{}",
     "\nJSON argument from standard input is larger than 1K (QUORVANE_MAX_BODY)\n\n"},
    {"a provisioning file",
     {"provision", "things", "{csv}", "T"},
     "",
     "\nprovisioning file {csv} is larger than 1K (QUORVANE_MAX_BODY)\n\n"},
};

class InputPastTheCap : public testing::TestWithParam<CapRow> {};

TEST_P(InputPastTheCap, IsRefusedAndNothingSent) {
    const CapRow& c = GetParam();
    RecordingServer srv;
    TempDir dir;
    const std::string csv = dir.write("things.csv", std::string(3000, 'a') + "\n").string();
    auto with_csv = [&](std::string s) {
        if (auto at = s.find("{csv}"); at != std::string::npos) s.replace(at, 5, csv);
        return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(with_csv(a));
    args.insert(args.end(), {"-m", srv.url()});
    auto r = run_cli(args, {.env = {{"QUORVANE_MAX_BODY", "1k"}}, .stdin_text = c.stdin_text});
    EXPECT_EQ(r.out, with_csv(c.out));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Edges, InputPastTheCap, testing::ValuesIn(kCapRows), [](const auto& info) {
    return rowName(kCapRows, info.index, [](const CapRow& r) { return r.name; });
});

// Settings: a bad value names the variable before anything is sent; empty means unset.
struct SettingRow {
    std::string name; // the variable
    std::string value, out;
};

void PrintTo(const SettingRow& r, std::ostream* os) {
    *os << r.name << "=" << r.value;
}

const std::vector<SettingRow> kSettingRows = {
    {"QUORVANE_MAX_BODY", "12X",
     "\ninvalid value \"12X\" for QUORVANE_MAX_BODY: expected a byte count with an optional suffix K, M "
     "or G\n\n"},
    {"QUORVANE_MAX_BODY", "99999999999G",
     "\ninvalid value \"99999999999G\" for QUORVANE_MAX_BODY: too large\n\n"},
    {"QUORVANE_TIMEOUT", "-1",
     "\ninvalid value \"-1\" for QUORVANE_TIMEOUT: expected seconds such as 2 or 2.5, or a duration such as "
     "500ms, 1m30s or 7d\n\n"},
    {"QUORVANE_CONNECT_TIMEOUT", "2.",
     "\ninvalid value \"2.\" for QUORVANE_CONNECT_TIMEOUT: "
     "expected seconds such as 2 or 2.5, or a duration such as 500ms, 1m30s or 7d\n\n"},
    {"QUORVANE_IDLE_TIMEOUT", "1e3",
     "\ninvalid value \"1e3\" for QUORVANE_IDLE_TIMEOUT: "
     "expected seconds such as 2 or 2.5, or a duration such as 500ms, 1m30s or 7d\n\n"},
    {"QUORVANE_TIMEOUT", "", "\n\"1\"\n\n"},
    {"QUORVANE_MAX_BODY", "0", "\n\"1\"\n\n"},
};

class Setting : public testing::TestWithParam<SettingRow> {};

TEST_P(Setting, BadValueIsNamedBeforeAnythingIsSent) {
    const SettingRow& c = GetParam();
    RecordingServer srv;
    srv.on("GET", "/version", json_reply(200, R"({"version":"1"})"));
    auto r = run_cli({"version", "-m", srv.url()}, {.env = {{c.name, c.value}}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(srv.requests().size(), c.out.starts_with("\ninvalid") ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Edges, Setting, testing::ValuesIn(kSettingRows), [](const auto& info) {
    return rowName(kSettingRows, info.index, [](const SettingRow& r) { return r.name + "_" + r.value; });
});

// Usage and help never read the settings.
TEST(Edges, UsageAndHelpDoNotReadTheSettings) {
    auto r = run_cli({"users", "create", "x"}, {.env = {{"QUORVANE_TIMEOUT", "x"}}});
    EXPECT_EQ(r.out, "\nusage: create <username> <password>\n\n");
    r = run_cli({"version", "-h"}, {.env = {{"QUORVANE_TIMEOUT", "x"}}});
    EXPECT_EQ(r.exit_code, 0);
}

// Output that cannot be written is an error; a reader that goes away is not.
TEST(Edges, OutputFailures) {
    RecordingServer srv;
    srv.on("GET", "/version", json_reply(200, R"({"version":"1"})"));
    const std::string cli = QV_CLI_PATH;
    auto r = run_process("/bin/sh", {"-c", "exec \"$0\" version -m \"$1\" > /dev/full", cli, srv.url()});
    EXPECT_EQ(r.err, "quorvane-cli: cannot write to standard output: No space left on device\n");
    EXPECT_EQ(r.exit_code, 1);
    r = run_process("/bin/sh", {"-c", "\"$0\" version -m \"$1\" | true; echo $?", cli, srv.url()});
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace qv::test
