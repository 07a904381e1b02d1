// The development platform over real sockets on free loopback ports, with cpp-httplib's client.
#include "devserver/server.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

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

TEST_F(HttpTest, ATakenPortIsAClearError) {
    auto o = free_ports();
    o.base.port = server_->port(Listener::Base);
    auto second = Server::start(o);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("cannot listen on 127.0.0.1:" + std::to_string(o.base.port)),
              std::string::npos)
        << second.error().text();
}

TEST(OptionsTest, ParsesTheCommandLine) {
    auto parse = [](std::vector<std::string_view> args) { return parse_options(args); };
    auto d = parse({});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->base.port, 9000);
    EXPECT_EQ(d->reader.port, 8904);
    EXPECT_EQ(d->bootstrap.port, 8202);
    ASSERT_TRUE(d->certs);
    EXPECT_EQ(d->certs->port, 8203);
    EXPECT_EQ(d->max_body, 64u << 20);

    auto o = parse({"--listen=0.0.0.0:1", "--reader-listen", "127.0.0.1:2", "--certs-listen", "off", "--data",
                    "f.json", "--max-body", "10", "--users-prefix", "u", "--quiet"});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->base.host, "0.0.0.0");
    EXPECT_EQ(o->reader.port, 2);
    EXPECT_FALSE(o->certs);
    EXPECT_EQ(o->platform.data_file, "f.json");
    EXPECT_EQ(o->max_body, 10u);
    EXPECT_EQ(o->platform.prefixes.users, "u");
    EXPECT_FALSE(o->access_log);
    EXPECT_TRUE(parse({"--help"})->help);

    for (auto bad : std::vector<std::vector<std::string_view>>{{"--listen", "nohost"},
                                                               {"--listen", "h:99999"},
                                                               {"--listen"},
                                                               {"--max-body", "x"},
                                                               {"--bogus"},
                                                               {"--tls-cert", "c.pem"}}) {
        EXPECT_FALSE(parse(bad)) << bad.front();
    }
}

} // namespace
} // namespace qv::devserver
