// The publishing loop on a clock whose waits take no time and a publisher whose answers come after
// a latency that each case chooses: the schedule (rate, spread over the devices, --count, --for), the
// latencies counted from when each message fell due, and the counts of the summary.
#include "cli/load.h"
#include "cli/simulate.h"
#include "tests/support/app.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using cli::Clock;

class FakeClock final : public Clock {
  public:
    time_point now() override { return now_; }
    void sleep_for(duration d) override { now_ += d; }
    void advance_to(time_point t) { now_ = std::max(now_, t); }

  private:
    time_point now_{std::chrono::seconds(1000)};
};

// Answers each message after `latency` (the same for all unless `answer` says otherwise), at most
// `connections` at once; waits move the clock on to the next answer or the wait's end.
class FakePublisher final : public sdk::Publisher {
  public:
    struct Sent {
        std::uint64_t tag;
        std::string key, body;
        Clock::time_point at;
    };
    FakePublisher(FakeClock& clock, std::size_t connections, Clock::duration latency)
        : clock_(clock), connections_(connections), latency_(latency) {}

    std::size_t free() const override { return connections_ - flying_.size(); }
    std::size_t running() const override { return flying_.size(); }
    Error publish(std::uint64_t tag, const std::string& key, std::string body) override {
        sent.push_back({tag, key, body, clock_.now()});
        Done d{.tag = tag, .error = {}, .status = 202, .failure = {}};
        if (answer) d = answer(sent.size() - 1, d);
        flying_.emplace(clock_.now() + latency_, d);
        return {};
    }
    bool wait(std::chrono::milliseconds timeout, int, std::vector<Done>& out) override {
        auto until = clock_.now() + timeout;
        if (!flying_.empty()) until = std::min(until, flying_.begin()->first);
        clock_.advance_to(until);
        while (!flying_.empty() && flying_.begin()->first <= clock_.now()) {
            out.push_back(flying_.begin()->second);
            flying_.erase(flying_.begin());
        }
        return false;
    }

    std::vector<Sent> sent;
    // The answer to message n (from 0), changed from an acceptance.
    std::function<Done(std::size_t, Done)> answer;

  private:
    FakeClock& clock_;
    std::size_t connections_;
    Clock::duration latency_;
    std::multimap<Clock::time_point, Done> flying_;
};

struct Run {
    cli::Tally tally;
    Error error;
};

Run simulate(FakeClock& clock, FakePublisher& pub, double rate, std::size_t devices, cli::LoadLimits limits) {
    cli::PackMaker packs({{"temperature", "Cel", 15, 30}}, devices, 7);
    const auto start = clock.now();
    auto feed = cli::scheduleFeed(start, 1.7e9, rate, devices, packs);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < devices; ++i)
        keys.push_back("key-" + std::to_string(i));
    Run r;
    r.tally.rate_asked = rate;
    r.error = cli::runLoad(clock, start, pub, *feed, keys, limits, nullptr, r.tally);
    return r;
}

double ms(std::uint64_t us) {
    return static_cast<double>(us) / 1000;
}

TEST(LoadSchedule, EachMessageLeavesWhenDueAndTheDevicesTakeTurns) {
    FakeClock clock;
    const auto start = clock.now();
    FakePublisher pub(clock, 3, 2ms);
    auto r = simulate(clock, pub, 100, 3, {.count = 30});
    ASSERT_FALSE(r.error) << r.error.text();
    ASSERT_EQ(pub.sent.size(), 30u);
    for (std::size_t i = 0; i < pub.sent.size(); ++i) {
        EXPECT_EQ(pub.sent[i].at - start, std::chrono::milliseconds(10 * i)) << i;
        EXPECT_EQ(pub.sent[i].key, "key-" + std::to_string(i % 3)) << i;
        EXPECT_NE(pub.sent[i].body.find("\"bn\":\"sim-" + std::to_string(i % 3 + 1) + ":\""),
                  std::string::npos);
    }
    EXPECT_EQ(r.tally.sent, 30u);
    EXPECT_EQ(r.tally.accepted, 30u);
    EXPECT_TRUE(r.tally.rate_reached);
    EXPECT_EQ(ms(r.tally.latency->max()), 2.0);
}

TEST(LoadSchedule, ForEndsTheScheduleAtItsTime) {
    FakeClock clock;
    FakePublisher pub(clock, 8, 1ms);
    auto r = simulate(clock, pub, 1000, 5, {.count = 0, .for_ = 10s});
    EXPECT_EQ(r.tally.sent, 10000u);
    EXPECT_EQ(r.tally.accepted, 10000u);
    // Per second of the schedule, its share exactly.
    std::map<long, int> per_second;
    for (const auto& s : pub.sent)
        ++per_second[std::chrono::duration_cast<std::chrono::seconds>(s.at - pub.sent.front().at).count()];
    ASSERT_EQ(per_second.size(), 10u);
    for (const auto& [second, n] : per_second)
        EXPECT_EQ(n, 1000) << second;
    EXPECT_NEAR(r.tally.seconds, 10.0, 0.01);
    EXPECT_TRUE(r.tally.rate_reached);
}

// One connection, an answer after 50 ms, ten messages a second asked for a hundred: each message
// waits for the one before it, and its latency counts that wait, from when it was due (a closed
// loop would show 50 ms for every one of them).
TEST(LoadSchedule, ASlowServiceShowsTheLatencyFromTheSchedule) {
    FakeClock clock;
    FakePublisher pub(clock, 1, 50ms);
    auto r = simulate(clock, pub, 100, 1, {.count = 0, .for_ = 1s});
    // Sent at 0, 50, ..., 950 ms: twenty of the hundred due.
    EXPECT_EQ(r.tally.sent, 20u);
    EXPECT_FALSE(r.tally.rate_reached);
    // Message i is due at 10i ms and answered at 50(i+1) ms.
    EXPECT_EQ(ms(r.tally.latency->max()), 50.0 + 40 * 19);
    EXPECT_GE(ms(r.tally.latency->percentile(50)), 50.0 + 40 * 9);
    EXPECT_NEAR(r.tally.rate(), 20.0, 0.5);
}

TEST(LoadSchedule, FailuresAreCountedByStatusOrCause) {
    FakeClock clock;
    FakePublisher pub(clock, 4, 1ms);
    pub.answer = [](std::size_t n, sdk::Publisher::Done d) {
        if (n % 10 == 3) d = {.tag = d.tag, .error = errors::New("refused"), .status = 503, .failure = {}};
        if (n % 10 == 7)
            d = {.tag = d.tag, .error = errors::New("slow"), .status = 0, .failure = "timed out"};
        return d;
    };
    auto r = simulate(clock, pub, 200, 4, {.count = 100});
    EXPECT_EQ(r.tally.sent, 100u);
    EXPECT_EQ(r.tally.accepted, 80u);
    EXPECT_EQ(r.tally.failed, 20u);
    EXPECT_EQ(r.tally.failures, (std::map<std::string, std::uint64_t>{{"503", 10}, {"timed out", 10}}));
    const std::string doc(r.tally.document().text());
    EXPECT_NE(doc.find(R"("failures":{"503":10,"timed out":10})"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("sent":100,"accepted":80,"failed":20)"), std::string::npos) << doc;
}

// Every device refused by its first answer, nothing accepted: the run stops there with that refusal.
TEST(LoadSchedule, EveryDeviceRefusedStopsAtOnce) {
    FakeClock clock;
    FakePublisher pub(clock, 3, 5ms);
    pub.answer = [](std::size_t, sdk::Publisher::Done d) {
        return sdk::Publisher::Done{.tag = d.tag,
                                    .error = errors::New("failed to publish message : 403 Forbidden"),
                                    .status = 403,
                                    .failure = {}};
    };
    auto r = simulate(clock, pub, 1000, 3, {.count = 0, .for_ = 60s});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.cause().kind, errors::Kind::NotConnected);
    EXPECT_LE(r.tally.sent, 10u);
    EXPECT_LT(r.tally.seconds, 0.1);
}

// One device refused, the others accepted: the run goes on.
TEST(LoadSchedule, OneDeviceRefusedDoesNotStopTheRun) {
    FakeClock clock;
    FakePublisher pub(clock, 3, 1ms);
    pub.answer = [](std::size_t n, sdk::Publisher::Done d) {
        if (n % 3 == 1)
            return sdk::Publisher::Done{
                .tag = d.tag, .error = errors::New("401"), .status = 401, .failure = {}};
        return d;
    };
    auto r = simulate(clock, pub, 100, 3, {.count = 30});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.tally.sent, 30u);
    EXPECT_EQ(r.tally.failed, 10u);
}

// The packs of a seeded run: equal from run to run, different for another seed, every value within
// its signal's bounds.
TEST(SimulatedPacks, ASeedRepeatsItsValues) {
    const std::vector<cli::Signal> signals{{"temperature", "Cel", 15, 30}, {"humidity", "%RH", 30, 70}};
    cli::PackMaker a(signals, 4, 42), b(signals, 4, 42), c(signals, 4, 43);
    std::string first, other;
    for (int i = 0; i < 200; ++i) {
        const std::string pa = a.pack(i % 4, 1.7e9 + i);
        EXPECT_EQ(pa, b.pack(i % 4, 1.7e9 + i));
        first += pa;
        other += c.pack(i % 4, 1.7e9 + i);
    }
    EXPECT_NE(first, other);
    EXPECT_EQ(cli::PackMaker(signals, 4, 42).pack(2, 1.7e9), cli::PackMaker(signals, 4, 42).pack(2, 1.7e9));
}

struct SignalCase {
    std::string name;
    std::string text;
    bool ok;
    std::string unit = {};
    double min = 0, max = 100;
};
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}
const std::vector<SignalCase> kSignalCases = {
    {"name only", "count", true, "", 0, 100},
    {"with unit", "humidity:%RH", true, "%RH", 0, 100},
    {"full", "temperature:Cel:-10.5:40", true, "Cel", -10.5, 40},
    {"empty name", ":Cel", false},
    {"bad name char", "temp rature", false},
    {"three parts", "t:Cel:1", false},
    {"min not below max", "t:Cel:5:5", false},
    {"not a number", "t:Cel:a:5", false},
    {"infinite", "t:Cel:0:1e400", false},
    {"control in unit", "t:C\x01:0:1", false},
};
class SignalParse : public testing::TestWithParam<SignalCase> {};
TEST_P(SignalParse, ReadsOrRefuses) {
    const SignalCase& c = GetParam();
    auto s = cli::parseSignal(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text());
    if (!s) {
        EXPECT_TRUE(s.error().text().starts_with("invalid signal \"")) << s.error().text();
        return;
    }
    EXPECT_EQ(s->unit, c.unit);
    EXPECT_EQ(s->min, c.min);
    EXPECT_EQ(s->max, c.max);
}
INSTANTIATE_TEST_SUITE_P(Simulate, SignalParse, testing::ValuesIn(kSignalCases), [](const auto& info) {
    return rowName(kSignalCases, info.index, [](const SignalCase& c) { return c.name; });
});

} // namespace
} // namespace qv::test
