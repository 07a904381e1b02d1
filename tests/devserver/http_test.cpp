// The development platform over real sockets on free loopback ports, with cpp-httplib's client.
#include "devserver/server.h"
#include "tests/support/app.h"
#include "tests/support/devserver.h"
#include "tests/support/run.h"

#include <arpa/inet.h>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv::devserver {
namespace {

namespace json = boost::json;
using namespace std::string_literals;

ServerOptions free_ports() {
    ServerOptions o;
    o.base = o.reader = o.bootstrap = Address{"127.0.0.1", 0};
    o.certs = Address{"127.0.0.1", 0};
    o.access_log = false;
    o.platform.pbkdf2_iterations = 1000;
    return o;
}

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto o = free_ports();
        o.max_body = 4096;
        o.workers = 4; // a few threads serve hundreds of connections
        auto s = Server::start(o);
        ASSERT_TRUE(s) << s.error().text();
        server_ = std::move(*s);
    }
    httplib::Client client(Listener l) { return httplib::Client("127.0.0.1", server_->port(l)); }
    std::string token() {
        auto c = client(Listener::Base);
        const char* creds = R"({"email":"dev@example.com","password":"pw"})";
        auto reg = c.Post("/users", creds, "application/json");
        EXPECT_TRUE(reg && reg->status == 201);
        auto tok = c.Post("/tokens", creds, "application/json");
        EXPECT_TRUE(tok && tok->status == 201);
        return std::string(json::parse(tok->body).at("token").as_string());
    }
    std::unique_ptr<Server> server_;
};

TEST_F(HttpTest, ServesEachServiceOnItsOwnPort) {
    const std::string t = token();
    httplib::Headers auth{{"Authorization", t}};
    auto base = client(Listener::Base);
    auto made = base.Post("/things", auth, R"({"name":"dev","key":"dev-key"})", "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201);
    const std::string loc = made->get_header_value("Location");
    ASSERT_TRUE(loc.starts_with("/things/")) << loc;
    const std::string thing = loc.substr(8);
    auto ch = base.Post("/channels", auth, R"({"name":"c"})", "application/json");
    ASSERT_TRUE(ch && ch->status == 201);
    const std::string channel = ch->get_header_value("Location").substr(10);
    auto conn = base.Post("/connect", auth,
                          R"({"channel_ids":[")" + channel + R"("],"thing_ids":[")" + thing + R"("]})",
                          "application/json");
    ASSERT_TRUE(conn && conn->status == 200);
    auto page = base.Get("/things?offset=0&limit=100&name=", auth);
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_EQ(json::parse(page->body).at("total"), 1);

    auto sent = base.Post("/http/channels/" + channel + "/messages/a/b", {{"Authorization", "dev-key"}},
                          R"([{"n":"t","v":1}])", "application/senml+json");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 202);
    auto read = client(Listener::Reader)
                    .Get("/channels/" + channel + "/messages?subtopic=a/b", {{"Authorization", "dev-key"}});
    ASSERT_TRUE(read && read->status == 200);
    EXPECT_EQ(json::parse(read->body).at("total"), 1);

    auto cfg = client(Listener::Bootstrap)
                   .Post("/things/configs", auth,
                         R"({"external_id":"e","external_key":"k","quorvane_id":")" + thing + "\"}",
                         "application/json");
    ASSERT_TRUE(cfg && cfg->status == 201);
    EXPECT_EQ(cfg->get_header_value("Location"), "/things/configs/" + thing);
    auto fetched = client(Listener::Bootstrap).Get("/things/bootstrap/e", {{"Authorization", "k"}});
    ASSERT_TRUE(fetched && fetched->status == 200);
    EXPECT_EQ(json::parse(fetched->body).at("quorvane_key"), "dev-key");

    auto cert =
        client(Listener::Certs)
            .Post("/", auth, R"({"thing_id":")" + thing + R"(","thing_key":"dev-key"})", "application/json");
    ASSERT_TRUE(cert && cert->status == 201) << (cert ? cert->body : "no answer");
    const json::value bundle = json::parse(cert->body);
    EXPECT_TRUE(bundle.at("client_cert").as_string().starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(bundle.at("client_key").as_string().starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(bundle.at("ca_cert").as_string(), server_->platform().ca_pem());
    auto removed = client(Listener::Certs).Delete("/" + thing, auth);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 204);
}

TEST_F(HttpTest, RefusesOversizedBodiesAndServesConcurrently) {
    const std::string t = token();
    auto big =
        client(Listener::Base)
            .Post("/things", {{"Authorization", t}}, std::string(8192, ' ') + "{}", "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_TRUE(json::parse(big->body).as_object().contains("error"));

    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i)
        workers.emplace_back([&] {
            auto c = client(Listener::Base);
            for (int j = 0; j < kEach; ++j)
                c.Post("/things", {{"Authorization", t}}, "{}", "application/json");
        });
    for (auto& w : workers)
        w.join();
    auto page = client(Listener::Base).Get("/things?limit=1", {{"Authorization", t}});
    ASSERT_TRUE(page);
    EXPECT_EQ(json::parse(page->body).at("total"), kThreads * kEach);
}

// What one connection got: every byte the server sent, and whether it closed the connection.
struct Exchange {
    std::string received;
    bool closed = false;
    std::vector<int> statuses() const {
        std::vector<int> out;
        static const std::regex status_line(R"(HTTP/1\.[01] (\d{3}) )");
        for (auto it = std::sregex_iterator(received.begin(), received.end(), status_line);
             it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
};

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the request to a fresh connection (then shuts down the sending side, with half_close) and
// reads until the server closes the connection, or `answers` responses are in and nothing more
// comes for a moment (the connection is then kept), or `limit` passes.
Exchange exchange(int port, const std::string& request, std::size_t answers, bool half_close,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
    Exchange ex;
    const int fd = connect_to(port);
    if (fd < 0) return ex;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break; // refused before all of it went: what came back still counts
        sent += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        const bool complete = ex.statuses().size() >= answers;
        const int wait =
            complete
                ? 300
                : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0) {
            if (complete) break;
            continue;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ex.closed = true;
            break;
        }
        ex.received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ex;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Raw requests and what the platform answers: the statuses in order, and whether it then closes the
// connection. Refusals come at once and end the connection (nothing after a refused request can be
// trusted to be a request); the body limit of the fixture is 4096 bytes.
struct RawCase {
    const char* name;
    std::string request;
    std::vector<int> statuses;
    bool closed;
    bool half_close = false;
};

void PrintTo(const RawCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kGet = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPost = "POST /users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

const std::vector<RawCase> kRaw = {
    {"one request", kGet, {200}, false},
    {"three pipelined", repeat(kGet, 3), {200, 200, 200}, false},
    {"fifty pipelined", repeat(kGet, 50), std::vector<int>(50, 200), false},
    {"a body, then a request, pipelined", kPost + "Content-Length: 2\r\n\r\n{}" + kGet, {400, 200}, false},
    {"chunked body, then a request",
     kPost + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + kGet,
     {400, 200},
     false},
    {"half-closed after the request", kGet, {200}, true, true},
    {"half-closed after two", repeat(kGet, 2), {200, 200}, true, true},
    {"HTTP/1.0 closes", "GET /version HTTP/1.0\r\n\r\n", {200}, true},
    {"HTTP/1.0 keep-alive", "GET /version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200}, false},
    {"Connection: close", "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200}, true},
    {"expect 100-continue", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", {100, 400}, false},
    {"two different lengths", kPost + "Content-Length: 2\r\nContent-Length: 7\r\n\r\n{}", {400}, true},
    {"length and chunked",
     kPost + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {400},
     true},
    {"negative length", kPost + "Content-Length: -1\r\n\r\n", {400}, true},
    {"header line without colon", "GET /version HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", {400}, true},
    {"field name with a blank", "GET /version HTTP/1.1\r\nHost: x\r\nX Y: z\r\n\r\n", {400}, true},
    {"NUL in a value", "GET /version HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, {400}, true},
    {"bare CR in a value", "GET /version HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", {400}, true},
    {"long chunk extension",
     kPost + "Transfer-Encoding: chunked\r\n\r\n2;" + std::string(100000, 'e') + "\r\n{}\r\n0\r\n\r\n",
     {400},
     true},
    {"bad chunk size", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", {400}, true},
    {"garbage", "GARBAGE\r\n\r\n", {400}, true},
    {"no version", "GET /version\r\n\r\n", {400}, true},
    {"refused request ends the connection", "GARBAGE\r\n\r\n" + kGet, {400}, true},
    {"HTTP/9.9", "GET /version HTTP/9.9\r\nHost: x\r\n\r\n", {505}, true},
    {"lower-case method", "get /version HTTP/1.1\r\nHost: x\r\n\r\n", {501}, true},
    {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", {501}, true},
    {"declared body over the limit", kPost + "Content-Length: 100000\r\n\r\n", {413}, true},
    {"chunked body over the limit",
     kPost + "Transfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(8192, ' '),
     {413},
     true},
    {"chunked body over the limit in small chunks",
     kPost + "Transfer-Encoding: chunked\r\n\r\n" + repeat("400\r\n" + std::string(1024, ' ') + "\r\n", 5),
     {413},
     true},
    {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {414}, true},
    {"very long target", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {414}, true},
    {"long header line",
     "GET /version HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
     {431},
     true},
    {"very long header line",
     "GET /version HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
     {431},
     true},
    {"a long head within the limit",
     "GET /version HTTP/1.1\r\nHost: x\r\nX: " + std::string(4000, 'a') + "\r\n\r\n",
     {200},
     false},
    {"header lines too long together",
     "GET /version HTTP/1.1\r\nHost: x\r\n" + repeat("X: " + std::string(100, 'v') + "\r\n", 90) + "\r\n",
     {431},
     true},
    {"too many header lines",
     "GET /version HTTP/1.1\r\nHost: x\r\n" + repeat("X: y\r\n", 120) + "\r\n",
     {431},
     true},
};

class RawRequests : public HttpTest, public testing::WithParamInterface<RawCase> {};

TEST_P(RawRequests, AreAnsweredStrictly) {
    const RawCase& c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const Exchange ex = exchange(server_->port(Listener::Base), c.request, c.statuses.size(), c.half_close);
    EXPECT_EQ(ex.statuses(), c.statuses) << ex.received.substr(0, 400);
    EXPECT_EQ(ex.closed, c.closed);
    // Well before the idle close (5 s): a refusal does not wait for anything.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    if (c.closed && c.statuses.back() >= 400) {
        EXPECT_NE(ex.received.find(R"({"error":")"), std::string::npos) << ex.received;
    }
}

INSTANTIATE_TEST_SUITE_P(HttpTest, RawRequests, testing::ValuesIn(kRaw), [](const auto& info) {
    return test::rowName(kRaw, info.index, [](const RawCase& c) { return c.name; });
});

// The head by the rules where the parser alone is more lenient: how a body is framed (only a final
// chunked, never with a length; the bytes of a body that cannot be framed are never read as a
// request), empty lines before a request line, folded lines, Host, line ends and the target's bytes.
const std::vector<RawCase> kStrict = {
    {"coding pigeons, its body not a request",
     kPost + "Transfer-Encoding: pigeons\r\n\r\n" + kGet,
     {400},
     true},
    {"coding identity", kPost + "Transfer-Encoding: identity\r\n\r\n" + kGet, {400}, true},
    {"coding xchunked", kPost + "Transfer-Encoding: xchunked\r\n\r\n" + kGet, {400}, true},
    {"coding chunkedchunked", kPost + "Transfer-Encoding: chunkedchunked\r\n\r\n" + kGet, {400}, true},
    {"chunked, then deflate",
     kPost + "Transfer-Encoding: chunked, deflate\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + kGet,
     {400},
     true},
    {"chunked twice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", {400}, true},
    {"identity with a length",
     kPost + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}",
     {400},
     true},
    {"gzip with a length", kPost + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", {400}, true},
    {"empty coding", kPost + "Transfer-Encoding: \r\nContent-Length: 2\r\n\r\n{}", {400}, true},
    {"coding on HTTP/1.0",
     "POST /users HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
     {400},
     true},
    {"deflate, then chunked: not implemented",
     kPost + "Transfer-Encoding: deflate, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
     {501},
     true},
    {"gzip and chunked on two lines",
     kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
     {501},
     true},
    {"Chunked in capitals, then a request",
     kPost + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + kGet,
     {400, 200},
     false},
    {"an empty line before the request line", "\r\n" + kGet, {200}, false},
    {"empty lines before the request line", "\r\n\r\n\r\n" + kGet, {200}, false},
    {"a body ending in CRLF, then a request",
     kPost + "Content-Length: 2\r\n\r\n{}\r\n" + kGet,
     {400, 200},
     false},
    {"endless empty lines", repeat("\r\n", 2000) + kGet, {400}, true},
    {"folded header line", "GET /version HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {400}, true},
    {"folded with a tab", "GET /version HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", {400}, true},
    {"blank before the first header", "GET /version HTTP/1.1\r\n Host: x\r\n\r\n", {400}, true},
    {"no Host", "GET /version HTTP/1.1\r\n\r\n", {400}, true},
    {"two Hosts", "GET /version HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {400}, true},
    {"Host with a blank", "GET /version HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, true},
    {"Host with a bad port", "GET /version HTTP/1.1\r\nHost: x:9a\r\n\r\n", {400}, true},
    {"Host of an IPv6 address", "GET /version HTTP/1.1\r\nHost: [::1]:9000\r\n\r\n", {200}, false},
    {"empty Host", "GET /version HTTP/1.1\r\nHost:\r\n\r\n", {200}, false},
    {"HTTP/1.0 without Host", "GET /version HTTP/1.0\r\n\r\n", {200}, true},
    {"bare LF throughout", "GET /version HTTP/1.1\nHost: x\n\n", {400}, true},
    {"bare LF after a header", "GET /version HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", {400}, true},
    {"raw UTF-8 in the target", "GET /versi\xc3\xb3n HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
    {"a quote in the target", "GET /version?a=\"b\" HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
    {"a percent without hex", "GET /version%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
    {"reserved characters in the query",
     "GET /version?n=a[1]:@!$&'()*+,;=%2F HTTP/1.1\r\nHost: x\r\n\r\n",
     {200},
     false},
};

INSTANTIATE_TEST_SUITE_P(Strict, RawRequests, testing::ValuesIn(kStrict), [](const auto& info) {
    return test::rowName(kStrict, info.index, [](const RawCase& c) { return c.name; });
});

TEST_F(HttpTest, EncodedSlashesStayInsideTheirSegment) {
    const std::string t = token();
    httplib::Headers auth{{"Authorization", t}};
    auto base = client(Listener::Base);
    auto th = base.Post("/things", auth, "{}", "application/json");
    auto ch = base.Post("/channels", auth, "{}", "application/json");
    ASSERT_TRUE(th && ch);
    const std::string thing = th->get_header_value("Location").substr(8);
    const std::string channel = ch->get_header_value("Location").substr(10);
    ASSERT_EQ(base.Post("/connect", auth,
                        R"({"channel_ids":[")" + channel + R"("],"thing_ids":[")" + thing + R"("]})",
                        "application/json")
                  ->status,
              200);
    auto gone = base.Delete("/channels/" + channel + "%2Fthings%2F" + thing, auth);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    auto still = base.Get("/channels/" + channel + "/things", auth);
    EXPECT_EQ(json::parse(still->body).at("total"), 1);
}

// Hundreds of connections that trickle their request heads hold no thread: a fresh request is
// answered at once all the same.
TEST_F(HttpTest, SlowClientsDoNotStarveAFreshRequest) {
    const int port = server_->port(Listener::Base);
    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    const std::string head = "GET /version HTTP/1.1\r\nX: ";
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (std::size_t i = 0; !stop; ++i) {
            for (int fd : slow)
                ::send(fd, &head[i % head.size()], 1, MSG_NOSIGNAL);
            for (int k = 0; k < 10 && !stop; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Exchange ex = exchange(port, "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1,
                                     false, std::chrono::milliseconds(3000));
        took.push_back(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(ex.statuses(), std::vector<int>{200}) << "no answer while 300 clients trickle";
    }
    stop = true;
    trickle.join();
    for (int fd : slow)
        ::close(fd);
    // Generous for a loaded machine; the old limit was no answer at all.
    for (auto t : took)
        EXPECT_LT(t, std::chrono::milliseconds(2000));
}

TEST_F(HttpTest, ATakenPortIsAClearError) {
    auto o = free_ports();
    o.base.port = server_->port(Listener::Base);
    auto second = Server::start(o);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("cannot listen on 127.0.0.1:" + std::to_string(o.base.port)),
              std::string::npos)
        << second.error().text();
}

// The limits that keep slow or greedy clients from holding the platform, set small: all bodies
// together hold at most 6000 bytes, an address holds at most 4 connections, and (where a test sets
// it) a body must bring 1000 bytes a second over each 300 ms.
class LimitsTest : public HttpTest {
  protected:
    void SetUp() override { start(0); }
    void start(std::uint64_t body_min_rate) {
        auto o = free_ports();
        o.max_body = 4096;
        o.workers = 4;
        o.body_min_rate = body_min_rate;
        o.body_window = std::chrono::milliseconds(300);
        o.body_memory = 6000;
        o.client_connections = 4;
        auto s = Server::start(o);
        ASSERT_TRUE(s) << s.error().text();
        server_ = std::move(*s);
    }
    int port() { return server_->port(Listener::Base); }
};

// Sends the head, then a byte of the body every 100 ms, until the server answers and closes.
Exchange trickle(int port, const std::string& head, char byte) {
    Exchange ex;
    const int fd = connect_to(port);
    if (fd < 0) return ex;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ex.closed && std::chrono::steady_clock::now() < end) {
        ::send(fd, &byte, 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            ex.closed = true;
        else
            ex.received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ex;
}

struct SlowBody {
    const char* name;
    std::string head;
    char byte;
};

void PrintTo(const SlowBody& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<SlowBody> kSlowBodies = {
    {"declared length", kPost + "Content-Length: 4000\r\n\r\n", ' '},
    {"chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n", '1'}, // "1111...": one long chunk size
    {"chunked in small chunks", kPost + "Transfer-Encoding: chunked\r\n\r\n1\r\n", ' '},
};

class SlowBodies : public LimitsTest, public testing::WithParamInterface<SlowBody> {
  protected:
    void SetUp() override { start(1000); }
};

// A body under the floor is cut with 408 and the connection closed (the old rule let a body of
// this size take 10 s and more, a byte every few seconds).
TEST_P(SlowBodies, AreCutWith408) {
    const Exchange ex = trickle(port(), GetParam().head, GetParam().byte);
    EXPECT_EQ(ex.statuses(), std::vector<int>{408}) << ex.received;
    EXPECT_TRUE(ex.closed);
    EXPECT_NE(ex.received.find(R"({"error":"request body too slow"})"), std::string::npos) << ex.received;
}

INSTANTIATE_TEST_SUITE_P(LimitsTest, SlowBodies, testing::ValuesIn(kSlowBodies), [](const auto& info) {
    return test::rowName(kSlowBodies, info.index, [](const SlowBody& c) { return c.name; });
});

// Asks again (a fresh connection each time, for up to ten seconds) until the answer is not `busy`:
// the server frees what a closed connection held once it has seen the close.
Exchange until_not(int port, const std::string& request, int busy) {
    Exchange ex;
    for (int i = 0; i < 100; ++i) {
        ex = exchange(port, request, 1, false, std::chrono::milliseconds(2000));
        if (ex.statuses() != std::vector<int>{busy}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ex;
}

TEST_F(LimitsTest, BodiesInFlightShareOneCap) {
    // One body holds 3000 bytes and waits for its last thousand.
    const int holder = connect_to(port());
    const std::string held = kPost + "Content-Length: 4000\r\n\r\n" + std::string(3000, ' ');
    ASSERT_EQ(::send(holder, held.data(), held.size(), MSG_NOSIGNAL), static_cast<ssize_t>(held.size()));
    const std::string body = kPost + "Content-Length: 4000\r\n\r\n" + std::string(4000, ' ');
    const Exchange first = until_not(port(), kGet, 0); // the held body is in: a request was served after it
    ASSERT_EQ(first.statuses(), std::vector<int>{200});
    // A declared length that does not fit besides it is refused at once; so is a chunked body once it
    // grows past the cap.
    const Exchange declared = exchange(port(), body, 1, false);
    EXPECT_EQ(declared.statuses(), std::vector<int>{503}) << declared.received;
    EXPECT_TRUE(declared.closed);
    EXPECT_NE(declared.received.find("too many request bodies in flight"), std::string::npos);
    const Exchange chunked = exchange(port(),
                                      kPost + "Transfer-Encoding: chunked\r\n\r\n" +
                                          repeat("400\r\n" + std::string(1024, ' ') + "\r\n", 4),
                                      1, false);
    EXPECT_EQ(chunked.statuses(), std::vector<int>{503}) << chunked.received;
    // Once the holder goes, its bytes are free again.
    ::close(holder);
    EXPECT_EQ(until_not(port(), body, 503).statuses(), std::vector<int>{400}); // blanks are no user
}

TEST_F(LimitsTest, AnAddressHoldsALimitedNumberOfConnections) {
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connect_to(port()));
    const Exchange fifth = exchange(port(), kGet, 1, false);
    EXPECT_EQ(fifth.statuses(), std::vector<int>{503}) << fifth.received;
    EXPECT_TRUE(fifth.closed);
    EXPECT_NE(fifth.received.find("too many connections from this address"), std::string::npos);
    ::close(idle.back());
    idle.pop_back();
    EXPECT_EQ(until_not(port(), kGet, 503).statuses(), std::vector<int>{200});
    for (int fd : idle)
        ::close(fd);
}

} // namespace
} // namespace qv::devserver

// The built platform when its open files run out: it never ends, accepting waits while it is at the
// limit, and it serves again once connections close.
namespace qv::test {
namespace {

int descriptors_of(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

struct DescriptorCase {
    const char* name;
    unsigned open_files; // the limit the platform starts under (0: the test's own)
    int lowered_by = 0;  // then lowered while it runs, to its open files and this many more
    int connections = 0; // idle connections opened, more than the limit holds
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DescriptorCase> kDescriptorCases = {
    {"started under ulimit -n 512 with its default workers", 512, 0, 600},
    {"its limit lowered while it runs", 0, 20, 200},
};

class OutOfDescriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(OutOfDescriptors, WaitsAndServesAgain) {
    const DescriptorCase& c = GetParam();
    DevServer dev({.args = {"--quiet"}, .open_files = c.open_files});
    ASSERT_TRUE(dev.running());
    if (c.lowered_by > 0) {
        const rlimit lower{static_cast<rlim_t>(descriptors_of(dev.pid()) + c.lowered_by), RLIM_INFINITY};
        rlimit old{};
        ASSERT_EQ(::prlimit(dev.pid(), RLIMIT_NOFILE, nullptr, &old), 0) << std::strerror(errno);
        const rlimit set{lower.rlim_cur, old.rlim_max};
        ASSERT_EQ(::prlimit(dev.pid(), RLIMIT_NOFILE, &set, nullptr), 0) << std::strerror(errno);
    }
    const int port = std::stoi(dev.url().substr(dev.url().rfind(':') + 1));
    std::vector<int> idle;
    for (int i = 0; i < c.connections; ++i) {
        const int fd = qv::devserver::connect_to(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // The first connection was taken before the limit: it is served while the others wait.
    const std::string get = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(idle.front(), get.data(), get.size(), MSG_NOSIGNAL);
    // The last waits in the listening queue with its request.
    ::send(idle.back(), get.data(), get.size(), MSG_NOSIGNAL);
    auto answer = [](int fd) {
        std::string got;
        char buf[4096];
        for (int i = 0; i < 300 && got.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    };
    EXPECT_TRUE(answer(idle.front()).starts_with("HTTP/1.1 200 ")) << dev.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::kill(dev.pid(), 0), 0) << "the platform ended";
    for (std::size_t i = 0; i + 1 < idle.size(); ++i)
        ::close(idle[i]);
    EXPECT_TRUE(answer(idle.back()).starts_with("HTTP/1.1 200 ")) << dev.log();
    ::close(idle.back());
    httplib::Client fresh(dev.url());
    auto r = fresh.Get("/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(dev.log().find("devserver: out of open files"), std::string::npos) << dev.log();
    EXPECT_NE(dev.log().find("devserver: accepting connections again"), std::string::npos) << dev.log();
    EXPECT_EQ(dev.stop(), 0) << dev.log();
}

INSTANTIATE_TEST_SUITE_P(Descriptors, OutOfDescriptors, testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) {
                             return rowName(kDescriptorCases, info.index,
                                            [](const DescriptorCase& c) { return c.name; });
                         });

// More workers than the limit of open files holds: a clear error at start, not an abort later.
TEST(Descriptors, WorkersBeyondTheLimitAreAnErrorAtStart) {
    const auto r = run_process(
        "/bin/sh", {"-c",
                    "ulimit -n 1024 && exec \"$0\" --workers 512 --quiet --listen 127.0.0.1:0 "
                    "--reader-listen 127.0.0.1:0 --bootstrap-listen 127.0.0.1:0 --certs-listen off",
                    QV_DEVSERVER_PATH});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("--workers 512 needs "), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find("open files, but the limit is 1024 (raise it with ulimit -n, or give fewer --workers)"),
        std::string::npos)
        << r.err;
}

} // namespace
} // namespace qv::test
