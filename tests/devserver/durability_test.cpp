// The built quorvane-devserver with a data file, killed with SIGKILL and started again on the same file:
// every acknowledged write is there exactly once, and nothing the API accepts makes the file unloadable.
#include "tests/support/devserver.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sys/resource.h>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

std::unique_ptr<httplib::Client> client(const std::string& url) {
    auto c = std::make_unique<httplib::Client>(url);
    c->set_keep_alive(true);
    c->set_read_timeout(10, 0);
    return c;
}

std::string token(httplib::Client& c, bool register_first) {
    const char* creds = R"({"email":"crash@example.com","password":"crash-pw"})";
    if (register_first) {
        auto r = c.Post("/users", creds, "application/json");
        EXPECT_TRUE(r && r->status == 201);
    }
    auto t = c.Post("/tokens", creds, "application/json");
    if (!t || t->status != 201) return {};
    return std::string(json::parse(t->body).at("token").as_string());
}

// Every thing of the user, by name, through the pages of the listing.
std::map<std::string, int> names(httplib::Client& c, const std::string& tok) {
    std::map<std::string, int> out;
    for (int offset = 0;; offset += 1000) {
        auto r = c.Get("/things?limit=1000&offset=" + std::to_string(offset), {{"Authorization", tok}});
        if (!r || r->status != 200) {
            ADD_FAILURE() << "listing failed";
            return out;
        }
        const json::value page = json::parse(r->body);
        const auto& things = page.at("things").as_array();
        for (const auto& t : things)
            ++out[std::string(t.at("name").as_string())];
        if (things.size() < 1000) return out;
    }
}

TEST(Durability, KillDuringWritesLosesNoAcknowledgedWrite) {
    TempDir dir;
    const std::string file = (dir.path() / "state.db").string();
    std::set<std::string> acked;
    std::string tok;
    {
        DevServer dev({.args = {"--data", file, "--quiet"}});
        ASSERT_TRUE(dev.running());
        tok = token(*client(dev.url()), true);
        ASSERT_FALSE(tok.empty());
        std::mutex mu;
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 8; ++w)
            writers.emplace_back([&, w] {
                auto c = client(dev.url());
                c->set_read_timeout(2, 0);
                for (int i = 0; i < 5000 && !stop; ++i) {
                    const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                    auto r = c->Post("/things", {{"Authorization", tok}}, R"({"name":")" + name + R"("})",
                                     "application/json");
                    if (!r) return; // the server is gone
                    if (r->status == 201) {
                        std::lock_guard g(mu);
                        acked.insert(name);
                    }
                }
            });
        std::mt19937 rng(std::random_device{}());
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 600));
        dev.crash();
        stop = true;
        for (auto& t : writers)
            t.join();
    }
    ASSERT_FALSE(acked.empty()) << "no write was acknowledged before the kill";
    DevServer again({.args = {"--data", file, "--quiet"}});
    ASSERT_TRUE(again.running());
    auto c = client(again.url());
    const auto seen = names(*c, tok);
    for (const auto& name : acked) {
        auto it = seen.find(name);
        ASSERT_NE(it, seen.end()) << name << " was acknowledged and is lost";
        EXPECT_EQ(it->second, 1) << name;
    }
    for (const auto& [name, n] : seen)
        EXPECT_EQ(n, 1) << name << " is there more than once";
    auto page = c->Get("/things?limit=1", {{"Authorization", tok}});
    ASSERT_TRUE(page);
    EXPECT_EQ(json::parse(page->body).at("total").to_number<std::size_t>(), seen.size())
        << "the kept total matches the records";
}

// A file-size limit (ulimit -f) reached while the platform writes: the write that meets it is refused
// with "nothing was changed", the process lives on and answers reads, and once the limit is lifted
// writes succeed again, with nothing half-written left behind.
TEST(Durability, FileSizeLimitRefusesTheWriteAndTheServerGoesOn) {
    TempDir dir;
    const std::string file = (dir.path() / "state.db").string();
    DevServer dev({.args = {"--data", file, "--quiet"}});
    ASSERT_TRUE(dev.running());
    auto c = client(dev.url());
    const std::string tok = token(*c, true);
    ASSERT_FALSE(tok.empty());
    httplib::Headers auth{{"Authorization", tok}};
    auto made = c->Post("/things", auth, R"({"name":"before"})", "application/json");
    ASSERT_TRUE(made && made->status == 201);

    // Every file the process writes, the database and its log among them, ends at 4 KiB.
    rlimit small{.rlim_cur = 4096, .rlim_max = RLIM_INFINITY}, old{};
    ASSERT_EQ(prlimit(dev.pid(), RLIMIT_FSIZE, &small, &old), 0) << std::strerror(errno);
    const std::string big = R"({"name":"big","metadata":{"pad":")" + std::string(20000, 'x') + R"("}})";
    for (int i = 0; i < 3; ++i) {
        auto refused = c->Post("/things", auth, big, "application/json");
        ASSERT_TRUE(refused) << "the server is gone";
        EXPECT_TRUE(refused->status == 500 || refused->status == 507) << refused->status;
        EXPECT_NE(refused->body.find("nothing was changed"), std::string::npos) << refused->body;
    }
    auto listed = c->Get("/things", auth);
    ASSERT_TRUE(listed && listed->status == 200);
    EXPECT_EQ(json::parse(listed->body).at("total").to_number<int>(), 1);

    ASSERT_EQ(prlimit(dev.pid(), RLIMIT_FSIZE, &old, nullptr), 0);
    auto again = c->Post("/things", auth, big, "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 201) << again->body;
    listed = c->Get("/things", auth);
    ASSERT_TRUE(listed && listed->status == 200);
    EXPECT_EQ(json::parse(listed->body).at("total").to_number<int>(), 2);
}

// Random free-form JSON, numbers of every kind among them: integers longer than any machine word,
// fractions, exponents that underflow, escapes and characters beyond ASCII.
class Gen {
  public:
    explicit Gen(unsigned seed) : rng_(seed) {}
    std::string object(int depth = 0) {
        std::string o = "{";
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i)
            o += (i ? "," : "") + string() + ":" + value(depth + 1);
        return o + "}";
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    std::string digits(int n) {
        std::string d(1, static_cast<char>('1' + pick(9)));
        for (int i = 1; i < n; ++i)
            d += static_cast<char>('0' + pick(10));
        return d;
    }
    std::string number() {
        switch (pick(6)) {
        case 0:
            return digits(1 + pick(40));
        case 1:
            return "-" + digits(1 + pick(30));
        case 2:
            return digits(1 + pick(5)) + "." + digits(1 + pick(20));
        case 3:
            return digits(1) + "e" + std::to_string(pick(300));
        case 4:
            return "1e-" + std::to_string(300 + pick(200)); // underflows to 0
        default:
            return "0";
        }
    }
    std::string string() {
        static const char* parts[] = {"a", "Zz", "\\n", "\\\"", "\\u00e9", "\xc3\xa9", "\\ud83d\\ude00",
                                      " ", "/",  "\\\\"};
        std::string s = "\"";
        for (int i = pick(5); i > 0; --i)
            s += parts[pick(10)];
        return s + "\"";
    }
    std::string value(int depth) {
        switch (depth > 3 ? pick(4) : pick(6)) {
        case 0:
            return number();
        case 1:
            return string();
        case 2:
            return pick(2) ? "true" : "null";
        case 3:
            return pick(2) ? "false" : number();
        case 4:
            return object(depth);
        default: {
            std::string a = "[";
            for (int i = pick(4); i > 0; --i)
                a += value(depth + 1) + (i > 1 ? "," : "");
            return a + "]";
        }
        }
    }
    std::mt19937 rng_;
};

TEST(Durability, AcceptedBodiesSurviveAKillByteForByte) {
    TempDir dir;
    const std::string file = (dir.path() / "state.db").string();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Gen gen(seed);
    std::map<std::string, std::string> answers; // GET path -> body
    std::string tok;
    {
        DevServer dev({.args = {"--data", file, "--quiet"}});
        ASSERT_TRUE(dev.running());
        auto c = client(dev.url());
        tok = token(*c, true);
        httplib::Headers auth{{"Authorization", tok}};
        // Numbers that no double holds are refused, anywhere in the body, and leave nothing behind.
        for (const char* bad :
             {R"({"metadata":{"n":1e400}})", R"({"metadata":{"n":-1E309}})",
              R"({"metadata":{"a":[1,{"b":1e99999}]}})", R"({"name":"x","metadata":{"n":18e307}})"}) {
            auto r = c->Post("/things", auth, bad, "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 400) << bad;
            EXPECT_TRUE(json::parse(r->body).as_object().contains("error")) << r->body;
        }
        auto refused = c->Put("/users", auth, R"({"metadata":{"n":1e400}})", "application/json");
        EXPECT_EQ(refused->status, 400);
        // Six bulk creations of twenty (one commit each, so the test stays short), then each record alone.
        for (int round = 0; round < 6; ++round) {
            const std::string kind = round % 2 ? "channels" : "things";
            std::vector<std::string> sent;
            std::string body = "[";
            for (int i = 0; i < 20; ++i) {
                sent.push_back(gen.object());
                body += (i ? "," : "") + std::string(R"({"name":"n)") + std::to_string(i) +
                        R"(","metadata":)" + sent.back() + "}";
            }
            auto r = c->Post("/" + kind + "/bulk", auth, body + "]", "application/json");
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 201) << body << "\n" << r->body;
            const json::value made = json::parse(r->body);
            ASSERT_EQ(made.at(kind).as_array().size(), sent.size());
            for (std::size_t i = 0; i < sent.size(); ++i) {
                const std::string path =
                    "/" + kind + "/" + std::string(made.at(kind).at(i).at("id").as_string());
                auto got = c->Get(path, auth);
                ASSERT_TRUE(got && got->status == 200);
                EXPECT_NE(got->body.find("\"metadata\":" + sent[i] + "}"), std::string::npos)
                    << "kept as sent: " << sent[i] << "\n"
                    << got->body;
                boost::system::error_code ec;
                json::parse(got->body, ec);
                EXPECT_FALSE(ec) << got->body;
                answers[path] = got->body;
            }
        }
        auto put = c->Put("/users", auth, R"({"metadata":{"big":123456789012345678901234567890}})",
                          "application/json");
        ASSERT_TRUE(put && put->status == 200);
        EXPECT_NE(put->body.find("123456789012345678901234567890"), std::string::npos) << put->body;
        answers["/users"] = c->Get("/users", auth)->body;
        answers["/things?limit=1000"] = c->Get("/things?limit=1000", auth)->body;
        dev.crash();
    }
    DevServer again({.args = {"--data", file, "--quiet"}});
    ASSERT_TRUE(again.running()) << "the data file loads";
    auto c = client(again.url());
    for (const auto& [path, body] : answers) {
        auto got = c->Get(path, {{"Authorization", tok}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->body, body) << path;
    }
}

} // namespace
} // namespace qv::test
