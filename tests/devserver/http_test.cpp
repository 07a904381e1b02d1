// The development platform over real sockets on free loopback ports, with cpp-httplib's client.
#include "devserver/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv::devserver {
namespace {

namespace json = boost::json;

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
        o.workers = 96; // fewer than the default, still more than the slow clients below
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

// Writes the raw request to a fresh connection and returns the status line of the answer.
std::string raw_status(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) line.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return line.substr(0, line.find("\r\n"));
}

TEST_F(HttpTest, OversizedRequestsGetTheirOwnStatus) {
    const int port = server_->port(Listener::Base);
    const std::string host = "Host: x\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 414"},
        {"one long header", "GET /version HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"headers in sum",
         "GET /version HTTP/1.1\r\n" + host +
             [] {
                 std::string h;
                 for (int i = 0; i < 120; ++i)
                     h += "X-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
                 return h;
             }() +
             "\r\n",
         "HTTP/1.1 431"},
        {"body", "POST /things HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n" + std::string(5000, ' '),
         "HTTP/1.1 413"},
        {"fine", "GET /version HTTP/1.1\r\n" + host + "X: " + std::string(4000, 'a') + "\r\n\r\n",
         "HTTP/1.1 200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raw_status(port, c.request).substr(0, 12), c.status) << c.what;
}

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

TEST_F(HttpTest, SlowClientsDoNotStarveAFreshRequest) {
    const int port = server_->port(Listener::Base);
    // 64 connections that send a request a byte at a time, each holding a worker while it dribbles.
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        slow.push_back(fd);
    }
    const std::string head = "GET /version HTTP/1.1\r\n";
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        for (std::size_t i = 0; i < head.size() && !stop; ++i) {
            for (int fd : slow)
                ::send(fd, &head[i], 1, MSG_NOSIGNAL);
            for (int k = 0; k < 10 && !stop; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c = client(Listener::Base);
    c.set_connection_timeout(3, 0);
    c.set_read_timeout(3, 0);
    auto r = c.Get("/version");
    stop = true;
    dribble.join();
    for (int fd : slow)
        ::close(fd);
    ASSERT_TRUE(r) << "no answer while 64 clients dribble";
    EXPECT_EQ(r->status, 200);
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
