// A refusing service's explanation on standard error: one "service: " line, escaped and cut, and
// standard output and the exit status exactly as without it. In process, but for the time-out,
// which is set in the environment.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv::test {
namespace {

// Answers one connection with the start of a response and then sends nothing more, keeping the
// connection open until the client gives up or the object goes away.
class StallingServer {
  public:
    // Port 0 lets the system pick a free port, and getsockname reads it back into addr for url().
    // The thread starts last, when the socket is listening. If the setup fails, no thread runs and
    // the port stays 0, which the destructor copes with.
    explicit StallingServer(std::string start) : start_(std::move(start)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot set up the stalling server";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the polling, join waits for serve() to return, and only
    // then is the listening socket closed. Closed earlier, its number could be reused while the
    // thread still polls it.
    ~StallingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    // Polls in short steps so that the destructor never waits long; gives up after 20 s.
    bool readable(int fd) {
        // 200 polls of 100 ms make the 20 s. A closed or broken connection also counts as
        // readable; the read that follows then returns 0 or an error and ends the caller's loop.
        for (int i = 0; i < 200 && !stop_; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) return true;
        }
        return false;
    }
    // Runs on the thread and takes a single connection; a second client would get no answer.
    void serve() {
        if (!readable(fd_)) return;
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char buf[4096];
        std::string req;
        // Waits for the blank line that ends the request's headers before it answers. A request
        // body may come with it or later; the loop after the send reads and discards the rest.
        while (req.find("\r\n\r\n") == std::string::npos && readable(conn)) {
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        (void)!send(conn, start_.data(), start_.size(), MSG_NOSIGNAL);
        // The client closes when it gives up; until then the connection stays open and silent.
        while (readable(conn) && read(conn, buf, sizeof buf) > 0) {}
        // The connection belongs to this function, so the destructor closes only the listening
        // socket.
        close(conn);
    }

    std::string start_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the thread reads it.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// The counterpart of json_reply for bodies of another type, so that a row can choose the content
// type the client sees.
Reply text(int status, std::string type, std::string body) {
    return Reply{.status = status, .headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
}

// A command, the one answer it gets, and the whole of both output streams.
struct ReasonCase {
    const char* name;
    std::vector<std::string> args;
    Reply reply;
    std::string out, err;
};

void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

// Must stand before kReasons, which copies it while it is built: objects at namespace scope in one
// file are initialised from top to bottom.
const std::string kThing = R"({"name":"lamp"})";

const std::vector<ReasonCase> kReasons = {
    {"JSON error member",
     {"things", "create", kThing, "T"},
     json_reply(409, R"({"error":"entity already exists"})"),
     "\nfailed to create entity : 409 Conflict\n\n",
     "service: entity already exists\n"},
    {"plain text of an operation that reads no body",
     {"things", "update", R"({"id":"t1"})", "T"},
     text(404, "text/plain; charset=utf-8", "no such thing\n"),
     "\nfailed to update entity : 404 Not Found\n\n",
     "service: no such thing\n"},
    {"a fetch, whose body is read first",
     {"things", "get", "t1", "T"},
     json_reply(403, R"({"message":"not your thing"})"),
     "\nfailed to fetch entity : 403 Forbidden\n\n",
     "service: not your thing\n"},
    {"the version, sent without a credential",
     {"version"},
     json_reply(503, R"({"error":"starting"})"),
     "\nfailed to fetch version : 503 Service Unavailable\n\n",
     "service: starting\n"},
    {"an error member that is no text gives way to the message",
     {"things", "get", "t1", "T"},
     json_reply(403, R"({"error":{"code":7},"message":"not yours"})"),
     "\nfailed to fetch entity : 403 Forbidden\n\n",
     "service: not yours\n"},
    {"a repeated member: the last counts",
     {"things", "get", "t1", "T"},
     json_reply(403, R"({"error":"first","error":"last"})"),
     "\nfailed to fetch entity : 403 Forbidden\n\n",
     "service: last\n"},
    {"escape sequences escaped",
     {"things", "get", "t1", "T"},
     json_reply(403, R"({"error":"a\u001b[2Jb\u009b"})"),
     "\nfailed to fetch entity : 403 Forbidden\n\n",
     "service: a\\x1b[2Jb\\xc2\\x9b\n"},
    {"a multi-line text on one line",
     {"things", "get", "t1", "T"},
     text(409, "text/plain", "first\r\n\tsecond\n"),
     "\nfailed to fetch entity : 409 Conflict\n\n",
     "service: first\\x0d\\x0a\\x09second\n"},
    {"cut at 512 bytes",
     {"things", "get", "t1", "T"},
     json_reply(400, R"({"error":")" + std::string(700, 'e') + "\"}"),
     "\nfailed to fetch entity : 400 Bad Request\n\n",
     "service: " + std::string(512, 'e') + "\u2026\n"},
    {"the token repeated by the service",
     {"users", "get", "tok-SECRET"},
     json_reply(401, R"({"error":"unknown token tok-SECRET"})"),
     "\nfailed to fetch entity : 401 Unauthorized\n\n",
     "service: unknown token [redacted]\nhint: the service did not accept the user token, which may have "
     "expired; get a new one with quorvane-cli users token <username> <password>\n"},
    {"HTML",
     {"things", "get", "t1", "T"},
     text(502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>"),
     "\nfailed to fetch entity : 502 Bad Gateway\n\n",
     ""},
    {"success", {"things", "delete", "t1", "T"}, text(204, "text/plain", ""), "\nok\n\n", ""},
};

class ServiceReasonShown : public testing::TestWithParam<ReasonCase> {};

// Both streams are compared whole, so a stray hint or a second line fails the row as surely as a
// missing explanation.
TEST_P(ServiceReasonShown, OnStandardErrorBesideTheUnchangedOutput) {
    const ReasonCase& c = GetParam();
    RecordingServer srv;
    srv.otherwise(c.reply);
    auto args = c.args;
    // The server's address is known only at run time, so it is added after the row's own words.
    args.insert(args.end(), {"-m", srv.url()});
    auto r = run_app(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Only the success row prints ok, so the expected status follows from the expected output and
    // needs no field.
    EXPECT_EQ(r.exit_code, c.out == "\nok\n\n" ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(ServiceReason, ServiceReasonShown, testing::ValuesIn(kReasons),
                         [](const auto& info) {
                             return rowName(kReasons, info.index, [](const ReasonCase& c) { return c.name; });
                         });

// A body longer than the 64 KiB read for an explanation gives none, whatever it holds at its start;
// one that fits is shown. For commands that read the body for their result and for those that do not.
struct BodySizeRow {
    std::string name;
    bool large;
    std::vector<std::string> args;
};

void PrintTo(const BodySizeRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<BodySizeRow> kBodySizes = {
    {"too large, things update", true, {"things", "update", R"({"id":"t1"})", "T"}},
    {"too large, things get", true, {"things", "get", "t1", "T"}},
    {"fits, things update", false, {"things", "update", R"({"id":"t1"})", "T"}},
    {"fits, things get", false, {"things", "get", "t1", "T"}},
};

class ExplanationSize : public testing::TestWithParam<BodySizeRow> {};

TEST_P(ExplanationSize, NoneForABodyPastTheRead) {
    const BodySizeRow& c = GetParam();
    // The first body has 70 KiB of padding, past the limit. In the second, 65536 - 30 = 65506
    // bytes of padding and 25 bytes of JSON around them make 65531, just 5 under the 64 KiB. A
    // longer message in it must be paid for with less padding.
    const std::string large = R"({"error":"too big","pad":")" + std::string(70 << 10, 'p') + "\"}";
    const std::string fits = R"({"error":"fits","pad":")" + std::string((64 << 10) - 30, 'p') + "\"}";
    RecordingServer srv;
    srv.otherwise(json_reply(409, c.large ? large : fits));
    auto r = run_app({c.args[0], c.args[1], c.args[2], c.args[3], "-m", srv.url()});
    // The command "get" is reported as "fetch", while "update" keeps its name.
    EXPECT_EQ(r.out, "\nfailed to " + std::string(c.args[1] == "get" ? "fetch" : "update") +
                         " entity : 409 Conflict\n\n");
    // The large body starts with a complete error member, so an empty standard error shows that
    // the start of a body cut off by the limit is not used.
    EXPECT_EQ(r.err, c.large ? "" : "service: fits\n");
    EXPECT_EQ(r.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(ServiceReason, ExplanationSize, testing::ValuesIn(kBodySizes), [](const auto& info) {
    return rowName(kBodySizes, info.index, [](const BodySizeRow& r) { return r.name; });
});

// A body cut short and one that stops coming: an operation that reads no body for its result
// prints its status line as ever, and no explanation.
struct BrokenExplanationRow {
    std::string name;
    bool stalls; // the body stops coming (otherwise the connection closes)
};

void PrintTo(const BrokenExplanationRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<BrokenExplanationRow> kBrokenExplanations = {{"cut short", false}, {"stops coming", true}};

class BrokenExplanation : public testing::TestWithParam<BrokenExplanationRow> {};

TEST_P(BrokenExplanation, IsNotShown) {
    // The header promises 100 bytes but only 14 follow, and they stop inside a string. The client
    // can therefore tell that the body is incomplete in both rows.
    const std::string head =
        "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
        "{\"error\":\"half";
    // Only the server that the row needs is started. emplace builds it in place, which
    // StallingServer requires because its thread works on this very object.
    std::optional<RawServer> cut;
    std::optional<StallingServer> slow;
    if (GetParam().stalls)
        slow.emplace(head);
    else
        cut.emplace(head);
    const std::string url = GetParam().stalls ? slow->url() : cut->url();
    // A process of its own, because the time-out comes from the environment. At 0.5 s the client
    // gives up long before the stalling server's 20 s run out.
    auto r = run_cli({"things", "update", R"({"id":"t1"})", "T", "-m", url},
                     {.env = {{"QUORVANE_IDLE_TIMEOUT", "0.5"}}});
    // The status came with the headers, so the broken body must change neither this line nor the
    // exit status.
    EXPECT_EQ(r.out, "\nfailed to update entity : 409 Conflict\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 1);
}

// The parameter is the row itself, and its name becomes the end of the test's name.
INSTANTIATE_TEST_SUITE_P(ServiceReason, BrokenExplanation, testing::ValuesIn(kBrokenExplanations),
                         [](const auto& info) {
                             return rowName(kBrokenExplanations, info.index,
                                            [](const BrokenExplanationRow& r) { return r.name; });
                         });

} // namespace
} // namespace qv::test
