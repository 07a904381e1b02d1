// The pool of exchanges: several in flight at once on one thread, each answer with its tag, a
// failure without an answer named by its kind.
#include "pkg/http/pool.h"
#include "tests/support/server.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace qv::http {
namespace {

using namespace std::chrono_literals;

std::vector<Finished> drain(Pool& pool, std::size_t want) {
    std::vector<Finished> out;
    for (int i = 0; i < 3000 && out.size() < want; ++i)
        pool.wait(10ms, -1, out);
    return out;
}

// Four requests held by the server until all four have arrived: only a pool that has them in
// flight together gets its answers.
TEST(Pool, ExchangesAreInFlightTogether) {
    test::RecordingServer srv;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    srv.otherwise([&](const test::RecordedRequest& req) {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return arrived >= 4; });
        return test::Reply{.status = req.body == "refuse" ? 403 : 202, .headers = {}, .body = "explained"};
    });
    Pool pool(Options{}, 4, 5);
    EXPECT_EQ(pool.free(), 4u);
    for (std::uint64_t tag = 0; tag < 4; ++tag) {
        Request req{.method = "POST", .url = srv.url() + "/p", .headers = {{"Authorization", "k"}}};
        ASSERT_FALSE(pool.start(tag, req, tag == 2 ? "refuse" : "m" + std::to_string(tag)));
    }
    EXPECT_EQ(pool.free(), 0u);
    EXPECT_TRUE(pool.start(9, Request{.method = "POST", .url = srv.url()}, "x"));
    auto done = drain(pool, 4);
    ASSERT_EQ(done.size(), 4u);
    std::set<std::uint64_t> tags;
    for (auto& f : done) {
        tags.insert(f.tag);
        ASSERT_TRUE(f.response) << f.response.error().text();
        EXPECT_EQ(f.response->status, f.tag == 2 ? 403 : 202);
        // The body up to the cap: the rest ended the exchange, which still counts as answered.
        EXPECT_EQ(f.response->body, "expla");
    }
    EXPECT_EQ(tags, (std::set<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(pool.free(), 4u);
    EXPECT_EQ(srv.requests().size(), 4u);
    for (const auto& r : srv.requests())
        EXPECT_EQ(r.header("Authorization"), "k");
}

TEST(Pool, FailuresWithoutAnAnswerNameTheirKind) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_port());
    Pool pool(Options{}, 1, 100);
    ASSERT_FALSE(pool.start(7, Request{.method = "POST", .url = refused + "/p"}, "m"));
    auto done = drain(pool, 1);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_FALSE(done[0].response);
    EXPECT_EQ(done[0].failure, "connection refused");
    EXPECT_EQ(done[0].response.error().cause().kind, errors::Kind::ConnectionRefused);
    EXPECT_TRUE(done[0].response.error().text().starts_with("POST " + refused + "/p: "));

    test::RecordingServer slow;
    slow.otherwise([](const test::RecordedRequest&) {
        std::this_thread::sleep_for(2s);
        return test::Reply{.status = 202};
    });
    Pool timed(Options{.limits = {.max_body = 0, .connect = 0ms, .idle = 0ms, .total = 200ms}}, 1, 100);
    ASSERT_FALSE(timed.start(1, Request{.method = "POST", .url = slow.url()}, "m"));
    done = drain(timed, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].failure, "timed out");
    // A header with a line break, and a body over the cap, start nothing.
    Pool capped(Options{.limits = {.max_body = 4, .connect = 0ms, .idle = 0ms, .total = 0ms}}, 1, 100);
    EXPECT_TRUE(
        capped.start(1, Request{.method = "POST", .url = slow.url(), .headers = {{"A", "b\nc"}}}, "m"));
    EXPECT_TRUE(capped.start(1, Request{.method = "POST", .url = slow.url()}, "12345"));
    EXPECT_EQ(capped.free(), 1u);
}

} // namespace
} // namespace qv::http
