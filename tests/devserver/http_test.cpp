// The development platform over real sockets on free loopback ports, with cpp-httplib's client.
#include "devserver/server.h"
#include "tests/support/app.h"

#include <arpa/inet.h>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <regex>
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

} // namespace
} // namespace qv::devserver
