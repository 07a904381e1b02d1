// `messages follow` against a reader that a test scripts: messages arrive, go away or the reader
// fails between the client's requests. In process the loop runs on a clock whose waits take no
// time, so every case is the same however loaded the machine is; one case runs the built binary
// to stop it with SIGTERM.
#include "cli/follow.h"
#include "cli/format.h"
#include "tests/cli/terminal_text.h"
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A reader holding the messages m<first>..m<end-1>, newest first (or oldest first), each with a
// time that grows with its number. `before` runs before each answer, with the request's number
// (from 1), and may change what is held or answer instead (a reply with a status set).
class FakeReader {
  public:
    explicit FakeReader(int stored, bool oldest_first = false) : end_(stored), oldest_first_(oldest_first) {
        server_.otherwise([this](const RecordedRequest& req) { return answer(req); });
    }

    void add(int n) {
        std::lock_guard lock(mu_);
        end_ += n;
    }
    void removeOldest(int n) {
        std::lock_guard lock(mu_);
        first_ += n;
    }
    // What happens before request n is answered; a Reply with a status other than 200 is the answer.
    std::function<std::optional<Reply>(int)> before;

    const RecordingServer& server() const { return server_; }
    std::string url() const { return server_.url(); }

  private:
    static std::uint64_t param(const std::string& query, const std::string& name, std::uint64_t def) {
        std::istringstream in(query);
        std::string part;
        while (std::getline(in, part, '&'))
            if (part.starts_with(name + "=")) return std::stoull(part.substr(name.size() + 1));
        return def;
    }

    Reply answer(const RecordedRequest& req) {
        int n;
        {
            std::lock_guard lock(mu_);
            n = ++requests_;
        }
        if (before)
            if (auto r = before(n)) return *r;
        std::lock_guard lock(mu_);
        const std::uint64_t offset = param(req.query(), "offset", 0), limit = param(req.query(), "limit", 10);
        const auto total = static_cast<std::uint64_t>(end_ - first_);
        std::string items;
        for (std::uint64_t i = offset; i < total && i < offset + limit; ++i) {
            const int k = oldest_first_ ? first_ + static_cast<int>(i) : end_ - 1 - static_cast<int>(i);
            items += std::string(items.empty() ? "" : ",") + R"({"name":"m)" + std::to_string(k) +
                     R"(","time":)" + std::to_string(1600000000 + k) + R"(,"value":)" + std::to_string(k) +
                     "}";
        }
        return json_reply(200, R"({"total":)" + std::to_string(total) + R"(,"offset":)" +
                                   std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) +
                                   R"(,"messages":[)" + items + "]}");
    }

    std::mutex mu_;
    int first_ = 0, end_ = 0, requests_ = 0;
    bool oldest_first_;
    RecordingServer server_;
};

// Waits take no time: each moves the clock on and runs `on_wait` with the wait's number (from 1).
class StepClock final : public cli::Clock {
  public:
    time_point now() override { return now_; }
    void sleep_for(duration d) override {
        now_ += d;
        if (on_wait) on_wait(++waits);
    }
    std::function<void(int)> on_wait;
    int waits = 0;

  private:
    time_point now_{};
};

// The line `messages follow` prints for message k.
std::string line(int k) {
    return R"({"name":"m)" + std::to_string(k) + R"(","time":)" + std::to_string(1600000000 + k) +
           R"(,"value":)" + std::to_string(k) + "}\n";
}
std::string lines(int from, int to) {
    std::string s;
    for (int k = from; k < to; ++k)
        s += line(k);
    return s;
}

// The line of a message of a TimedReader.
std::string line_named(const std::string& name, int time) {
    return R"({"name":")" + name + R"(","time":)" + std::to_string(time) + "}\n";
}

// A case that goes wrong ends anyway, after an hour of the clock's time (a few thousand reads).
AppResult follow(FakeReader& reader, StepClock& clock, std::vector<std::string> extra) {
    std::vector<std::string> args{"messages", "follow", "c1", "thing-key", "--for", "1h"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_app(args, realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }), {.clock = &clock});
}

TEST(MessagesFollow, BurstsLargerThanAPageAndArrivalsWhileOneIsReadShowEachMessageOnce) {
    FakeReader reader(3);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait == 1) reader.add(7);
        if (wait == 3) reader.add(1);
    };
    // While the burst of seven is read a page at a time, two more arrive.
    reader.before = [&](int request) -> std::optional<Reply> {
        if (request == 4) reader.add(2);
        return std::nullopt;
    };
    auto r = follow(reader, clock, {"-l", "3", "--count", "10"});
    EXPECT_EQ(r.out, lines(3, 13));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    const auto requests = reader.server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/channels/c1/messages?offset=0&limit=3");
    EXPECT_EQ(requests.front().header("Authorization"), "thing-key");
}

TEST(MessagesFollow, FromTheStartPrintsWhatIsStoredOldestFirst) {
    FakeReader reader(5);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait == 1) reader.add(1);
    };
    auto r = follow(reader, clock, {"--from-start", "-l", "2", "--count", "6"});
    EXPECT_EQ(r.out, lines(0, 6));
    EXPECT_EQ(r.exit_code, 0);
}

// The formats: two messages stored, shown from the start, then one that arrives; each line as the
// message comes (a header once, before the first).
struct FollowFormatCase {
    std::vector<std::string> args;
    std::string out;
    bool colour = false;
};

const std::vector<FollowFormatCase> kFollowFormats = {
    {{}, lines(0, 3)},
    {{"-F", "json"}, lines(0, 3)},
    {{"-F", "ndjson"}, lines(0, 3)},
    {{"-F", "ndjson"}, lines(0, 3), /*colour=*/true},
    {{},
     "{\x1b[34;1m\"name\"\x1b[0m:\x1b[32;1m\"m0\"\x1b[0m,\x1b[34;1m\"time\"\x1b[0m:\x1b[36;1m1600000000\x1b["
     "0m,"
     "\x1b[34;1m\"value\"\x1b[0m:\x1b[36;1m0\x1b[0m}\n"
     "{\x1b[34;1m\"name\"\x1b[0m:\x1b[32;1m\"m1\"\x1b[0m,\x1b[34;1m\"time\"\x1b[0m:\x1b[36;1m1600000001\x1b["
     "0m,"
     "\x1b[34;1m\"value\"\x1b[0m:\x1b[36;1m1\x1b[0m}\n"
     "{\x1b[34;1m\"name\"\x1b[0m:\x1b[32;1m\"m2\"\x1b[0m,\x1b[34;1m\"time\"\x1b[0m:\x1b[36;1m1600000002\x1b["
     "0m,"
     "\x1b[34;1m\"value\"\x1b[0m:\x1b[36;1m2\x1b[0m}\n",
     /*colour=*/true},
    {{"-F", "ndjson", "--fields", "value,name,unit"},
     R"({"value":0,"name":"m0","unit":null})"
     "\n"
     R"({"value":1,"name":"m1","unit":null})"
     "\n"
     R"({"value":2,"name":"m2","unit":null})"
     "\n"},
    {{"-F", "json", "--fields", "name"}, "{\"name\":\"m0\"}\n{\"name\":\"m1\"}\n{\"name\":\"m2\"}\n"},
    {{"-F", "tsv"},
     "time\tname\tvalue\tunit\tpublisher\tsubtopic\n"
     "1600000000\tm0\t0\t\t\t\n"
     "1600000001\tm1\t1\t\t\t\n"
     "1600000002\tm2\t2\t\t\t\n"},
    {{"-F", "csv", "--fields", "name,value"}, "name,value\r\nm0,0\r\nm1,1\r\nm2,2\r\n"},
    // Widths from the header and the first message, at least eight; nothing cut when piped.
    {{"-F", "table"},
     "TIME                      NAME      VALUE     UNIT      PUBLISHER  SUBTOPIC\n"
     "2020-09-13T12:26:40.000Z  m0        0\n"
     "2020-09-13T12:26:41.000Z  m1        1\n"
     "2020-09-13T12:26:42.000Z  m2        2\n"},
    {{"-F", "table", "--fields", "name"}, "NAME\nm0\nm1\nm2\n", /*colour=*/false},
    {{"-F", "table", "--fields", "name"}, "\x1b[34;1mNAME\x1b[0m\nm0\nm1\nm2\n", /*colour=*/true},
};

class FollowFormats : public testing::TestWithParam<FollowFormatCase> {};

TEST_P(FollowFormats, EachMessageAsItComes) {
    const FollowFormatCase& c = GetParam();
    FakeReader reader(2);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait == 1) reader.add(1);
    };
    std::vector<std::string> args{"messages", "follow",       "c1",      "thing-key", "--for",
                                  "1h",       "--from-start", "--count", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_app(args, realSDK([&](sdk::Config& cfg) { cfg.ReaderURL = reader.url(); }),
                     {.colour = c.colour, .clock = &clock});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, FollowFormats, testing::ValuesIn(kFollowFormats),
                         [](const testing::TestParamInfo<FollowFormatCase>& info) {
                             return rowName(kFollowFormats, info.index, [](const FollowFormatCase& c) {
                                 std::string text = c.args.empty() ? "default" : "";
                                 for (const auto& a : c.args)
                                     text += (text.empty() ? "" : " ") + a;
                                 return text + (c.colour ? " colour" : "");
                             });
                         });

// The widths of a table come from the header and the first messages read: a later, longer cell
// does not move the rows above it, and piped it stands whole.
TEST(MessagesFollow, ATableKeepsTheWidthsOfItsFirstRows) {
    RecordingServer srv;
    std::atomic<bool> later = false; // set by the client's clock, read by the server's thread
    srv.otherwise([&](const RecordedRequest&) {
        return later ? json_reply(200, R"({"total":2,"offset":0,"limit":100,"messages":[)"
                                       R"({"name":"a much longer name than the first","time":2,"value":2},)"
                                       R"({"name":"m1","time":1,"value":1}]})")
                     : json_reply(200, R"({"total":1,"offset":0,"limit":100,"messages":[)"
                                       R"({"name":"m1","time":1,"value":1}]})");
    });
    StepClock clock;
    clock.on_wait = [&](int) { later = true; };
    auto r = run_app({"messages", "follow", "c1", "K", "--for", "1h", "--from-start", "--count", "2", "-F",
                      "table", "--fields", "name,value"},
                     realSDK([&](sdk::Config& c) { c.ReaderURL = srv.url(); }), {.clock = &clock});
    EXPECT_EQ(r.out, "NAME      VALUE\n"
                     "m1        1\n"
                     "a much longer name than the first  2\n");
    EXPECT_EQ(r.exit_code, 0);
}

// A table on a terminal keeps to its width, long cells cut with "…"; piped, nothing is cut.
TEST(MessagesFollow, ATableOnATerminalFitsItsWidth) {
    RecordingServer srv;
    srv.otherwise(json_reply(
        200, R"({"total":2,"offset":0,"limit":100,"messages":[)"
             R"({"name":"a much longer name \u0007 than the first","time":2,"value":2},)"
             R"({"name":"m1","publisher":"0123456789abcdef0123456789abcdef","time":1,"value":1}]})"));
    const std::vector<std::string> args = {"messages", "follow", "c1", "K",    "--from-start",
                                           "--count",  "2",      "-F", "table"};
    const RunOptions piped_opts{.env = {{"QUORVANE_READER_URL", srv.url()}}};
    auto piped = run_cli(args, piped_opts);
    // Both messages come in the first read: their widths set the columns.
    EXPECT_EQ(piped.out, "TIME                      NAME                                      VALUE     UNIT "
                         "     PUBLISHER                         SUBTOPIC\n"
                         "1970-01-01T00:00:01.000Z  m1                                        1              "
                         "     0123456789abcdef0123456789abcdef\n"
                         "1970-01-01T00:00:02.000Z  a much longer name \\u0007 than the first  2\n");
    RunOptions pty_opts = piped_opts;
    pty_opts.pty = true;
    pty_opts.pty_columns = 40;
    auto narrow = run_cli(args, pty_opts);
    const std::string text = withoutColour(narrow.out);
    EXPECT_NE(text.find("…"), std::string::npos) << text;
    // The name gives way; the time and the publisher's identifier stand whole, wider than the
    // terminal as they are together.
    EXPECT_NE(text.find("1970-01-01T00:00:01.000Z  …"), std::string::npos) << text;
    EXPECT_NE(text.find("0123456789abcdef0123456789abcdef"), std::string::npos) << text;
}

TEST(MessagesFollow, AReaderThatListsOldestFirstIsReadInItsOrder) {
    FakeReader reader(4, /*oldest_first=*/true);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait == 1) reader.add(5);
    };
    auto r = follow(reader, clock, {"-l", "2", "--count", "5"});
    EXPECT_EQ(r.out, lines(4, 9));
    EXPECT_EQ(r.exit_code, 0);
}

TEST(MessagesFollow, NothingArrivingEndsAfterTheGivenTime) {
    FakeReader reader(2);
    StepClock clock;
    auto r = follow(reader, clock, {"--for", "5s", "--interval", "500ms"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // The first read, then one after each half second until the five seconds are up.
    EXPECT_EQ(reader.server().requests().size(), 10u);
}

TEST(MessagesFollow, ATotalThatFallsIsSaidAndTheNewerMessagesStillShow) {
    FakeReader reader(5);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait != 1) return;
        reader.removeOldest(4);
        reader.add(2);
    };
    auto r = follow(reader, clock, {"--count", "2"});
    EXPECT_EQ(r.out, lines(5, 7));
    EXPECT_EQ(r.err,
              "warning: the reader's total fell from 5 to 3; going on after the newest message shown\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(MessagesFollow, AReaderEmptiedThenFilledAgainShowsWhatCameAfter) {
    FakeReader reader(3);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait == 1) reader.removeOldest(3);
        if (wait == 2) reader.add(2);
    };
    auto r = follow(reader, clock, {"--count", "2"});
    EXPECT_EQ(r.out, lines(3, 5));
    EXPECT_EQ(r.err,
              "warning: the reader's total fell from 3 to 0; going on after the newest message shown\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(MessagesFollow, AReaderWithoutTotalsIsSaidOnce) {
    FakeReader reader(0);
    reader.before = [](int) -> std::optional<Reply> {
        return json_reply(200, R"({"messages":[{"name":"m0","time":1600000000,"value":0}]})");
    };
    StepClock clock;
    auto r = follow(reader, clock, {"--for", "3s"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "warning: the reader's pages hold messages but no total; no new message can be told\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(MessagesFollow, AReaderDownForAWhileIsRetriedWithNothingLostOrDoubled) {
    FakeReader reader(1);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait == 1) reader.add(2);
    };
    reader.before = [&](int request) -> std::optional<Reply> {
        if (request >= 2 && request <= 4) return Reply{.status = 503};
        if (request == 5) reader.add(1); // arrived while it was down
        return std::nullopt;
    };
    auto r = follow(reader, clock, {"--count", "3"});
    EXPECT_EQ(r.out, lines(1, 4));
    EXPECT_EQ(r.err,
              "warning: failed to read messages : 503 Service Unavailable; trying again for up to 30s\n"
              "warning: the reader answers again\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(MessagesFollow, AFailureThatOutlastsTheRetriesEndsTheRun) {
    FakeReader reader(1);
    StepClock clock;
    reader.before = [](int request) -> std::optional<Reply> {
        if (request >= 2) return json_reply(502, R"({"error":"upstream gone"})");
        return std::nullopt;
    };
    auto r = follow(reader, clock, {});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "warning: failed to read messages : 502 Bad Gateway; trying again for up to 30s\n"
                     "warning: the reader failed for 30s (--retry-for); giving up\n"
                     "failed to read messages : 502 Bad Gateway\n"
                     "service: upstream gone\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_GE(clock.now().time_since_epoch(), 30s);
    EXPECT_LT(clock.now().time_since_epoch(), 40s);
}

// A reader as the platform keeps messages: each with its own time, listed newest first by time (the
// later stored first among equal times). What it answers can be bent the ways a reader misbehaves:
// a total of its own, `limit` ignored.
class TimedReader {
  public:
    TimedReader() {
        server_.otherwise([this](const RecordedRequest& req) { return answer(req); });
    }
    void add(std::string name, double time) {
        std::lock_guard lock(mu_);
        stored_.push_back({std::move(name), time, seq_++});
    }
    std::optional<std::uint64_t> total; // answered in place of the true one
    bool ignore_limit = false;          // every message from the offset on
    std::string url() const { return server_.url(); }
    std::size_t requests() const { return server_.requests().size(); }

  private:
    struct Stored {
        std::string name;
        double time;
        int seq;
    };
    static std::uint64_t param(const std::string& query, const std::string& name, std::uint64_t def) {
        std::istringstream in(query);
        std::string part;
        while (std::getline(in, part, '&'))
            if (part.starts_with(name + "=")) return std::stoull(part.substr(name.size() + 1));
        return def;
    }
    Reply answer(const RecordedRequest& req) {
        std::lock_guard lock(mu_);
        auto sorted = stored_;
        std::ranges::sort(sorted, [](const Stored& a, const Stored& b) {
            return a.time != b.time ? a.time > b.time : a.seq > b.seq;
        });
        const std::uint64_t offset = param(req.query(), "offset", 0), limit = param(req.query(), "limit", 10);
        std::string items;
        for (std::uint64_t i = offset; i < sorted.size() && (ignore_limit || i < offset + limit); ++i) {
            std::ostringstream time;
            time.precision(17);
            time << sorted[i].time;
            items += std::string(items.empty() ? "" : ",") + R"({"name":")" + sorted[i].name +
                     R"(","time":)" + time.str() + "}";
        }
        return json_reply(200, R"({"total":)" + std::to_string(total.value_or(sorted.size())) +
                                   R"(,"offset":)" + std::to_string(offset) + R"(,"limit":)" +
                                   std::to_string(limit) + R"(,"messages":[)" + items + "]}");
    }
    std::mutex mu_;
    std::vector<Stored> stored_;
    int seq_ = 0;
    RecordingServer server_;
};

AppResult follow_timed(TimedReader& reader, StepClock& clock, std::vector<std::string> extra) {
    std::vector<std::string> args{"messages", "follow", "c1", "K"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_app(args, realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }), {.clock = &clock});
}

// Messages whose time is not the newest: older ones, equal ones, devices whose clocks run ahead or
// behind. Three are stored before follow starts (s0..s2, times 1000..1002); each wait brings the
// next group of arrivals. Printed is each new message once, in the reader's order, oldest first;
// nothing stored before the start; what cannot be seen is counted in a warning.
struct Arrival {
    std::string name;
    double time;
};
struct TimesCase {
    std::string name;
    std::vector<std::vector<Arrival>> waves; // wave i arrives during wait i+1
    std::vector<std::string> args;
    std::string out; // the names printed, one a line
    std::string err = "";
};

const std::vector<TimesCase> kTimesCases = {
    {"ten an hour behind",
     {{{"o0", -2600},
       {"o1", -2599},
       {"o2", -2598},
       {"o3", -2597},
       {"o4", -2596},
       {"o5", -2595},
       {"o6", -2594},
       {"o7", -2593},
       {"o8", -2592},
       {"o9", -2591}}},
     {},
     "o0\no1\no2\no3\no4\no5\no6\no7\no8\no9\n"},
    {"equal times", {{{"e0", 1002}, {"e1", 1002}}, {{"e2", 1002}}}, {}, "e0\ne1\ne2\n"},
    {"all at the time of the oldest stored",
     {{{"e0", 1000}, {"e1", 1000}, {"e2", 1000}}},
     {},
     "e0\ne1\ne2\n"},
    {"one old among current ones", {{{"c0", 1003}, {"old", 500}, {"c1", 1004}}}, {}, "old\nc0\nc1\n"},
    {"a clock ahead, then current ones below it",
     {{{"ahead", 99999}}, {{"c0", 1003}}, {{"c1", 1004}}},
     {},
     "ahead\nc0\nc1\n"},
    {"a clock behind, inside the window", {{{"behind", 1001.5}}}, {"-l", "2"}, "behind\n"},
    {"a clock behind, below the window",
     {{{"behind", 999}}, {{"c0", 1003}}},
     {"-l", "2"},
     "c0\n",
     "warning: 1 message was not shown\n"},
    {"a burst of old ones larger than a page",
     {{{"o0", 10}, {"o1", 11}, {"o2", 12}, {"o3", 13}, {"o4", 14}}},
     {"-l", "2"},
     "",
     "warning: 5 messages were not shown\n"},
    {"a burst of current ones larger than a page",
     {{{"c0", 1003}, {"c1", 1004}, {"c2", 1005}, {"c3", 1006}}},
     {"-l", "2"},
     "c0\nc1\nc2\nc3\n"},
    {"limit ignored", {{{"c0", 1003}, {"c1", 1004}}, {{"c2", 1005}}}, {"-l", "1"}, "c0\nc1\nc2\n"},
    {"from the start, limit ignored", {{{"c0", 1003}}}, {"--from-start", "-l", "2"}, "s0\ns1\ns2\nc0\n"},
};

void PrintTo(const TimesCase& c, std::ostream* os) {
    *os << c.name;
}

class FollowTimes : public testing::TestWithParam<TimesCase> {};

TEST_P(FollowTimes, EachNewMessageOnceAndTheRestCounted) {
    const TimesCase& c = GetParam();
    TimedReader reader;
    reader.ignore_limit = c.name.find("limit ignored") != std::string::npos;
    for (int i = 0; i < 3; ++i)
        reader.add("s" + std::to_string(i), 1000 + i);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        if (wait <= static_cast<int>(c.waves.size()))
            for (const Arrival& a : c.waves[wait - 1])
                reader.add(a.name, a.time);
    };
    std::vector<std::string> args{"messages", "follow",   "c1",   "K",  "--for",
                                  "10s",      "--fields", "name", "-F", "tsv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r =
        run_app(args, realSDK([&](sdk::Config& cfg) { cfg.ReaderURL = reader.url(); }), {.clock = &clock});
    EXPECT_EQ(r.out, c.out.empty() ? "" : "name\n" + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, FollowTimes, testing::ValuesIn(kTimesCases),
                         [](const testing::TestParamInfo<TimesCase>& info) {
                             return rowName(kTimesCases, info.index,
                                            [](const TimesCase& c) { return c.name; });
                         });

// A total no reader holds: one request a look, nothing printed twice, and from the start the
// newest page with the rest counted once.
TEST(MessagesFollow, AnAbsurdTotalIsReadOneWindowALook) {
    for (bool from_start : {false, true}) {
        TimedReader reader;
        reader.add("m0", 1000);
        reader.total = std::numeric_limits<std::uint64_t>::max();
        StepClock clock;
        std::vector<std::string> args{"--for", "10s"};
        if (from_start) args.push_back("--from-start");
        auto r = follow_timed(reader, clock, args);
        EXPECT_EQ(r.out, from_start ? line_named("m0", 1000) : "");
        EXPECT_EQ(r.err, from_start ? "warning: 18446744073709551614 messages were not shown\n" : "");
        EXPECT_EQ(r.exit_code, 0);
        // The first look (the newest page, and the oldest message for the order), then one a
        // second until the ten are up.
        EXPECT_EQ(reader.requests(), 11u) << from_start;
    }
}

// A reader whose total runs far ahead of the messages it lists: each look reads one window.
TEST(MessagesFollow, ATotalThatJumpsIsReadOneWindowALook) {
    TimedReader reader;
    reader.add("m0", 1000);
    StepClock clock;
    std::uint64_t jump = 0;
    clock.on_wait = [&](int wait) {
        jump = std::uint64_t{1} << (20 + wait);
        reader.total = jump;
        if (wait == 2) reader.add("m1", 1001);
    };
    auto r = follow_timed(reader, clock, {"--for", "3s"});
    EXPECT_EQ(r.out, line_named("m1", 1001));
    EXPECT_EQ(r.err, "warning: 2097151 messages were not shown\n"
                     "warning: 2097151 messages were not shown\n");
    EXPECT_EQ(reader.requests(), 3u);
}

// More arriving with every request than a page holds: no look can read what it wants. Each is
// bounded all the same, and after a few the newest page is shown with the rest counted, never a
// message twice.
TEST(MessagesFollow, ArrivalsFasterThanALookReadsAreCountedNotChased) {
    FakeReader reader(0);
    reader.before = [&](int) -> std::optional<Reply> {
        reader.add(3);
        return std::nullopt;
    };
    StepClock clock;
    auto r = follow(reader, clock, {"-l", "2", "--for", "10s"});
    EXPECT_EQ(r.exit_code, 0);
    std::istringstream in(r.out);
    std::vector<std::string> seen;
    for (std::string l; std::getline(in, l);)
        seen.push_back(l);
    ASSERT_FALSE(seen.empty());
    auto sorted = seen;
    std::ranges::sort(sorted);
    EXPECT_EQ(std::ranges::adjacent_find(sorted), sorted.end()) << r.out;
    EXPECT_NE(r.err.find(" messages were not shown\n"), std::string::npos) << r.err;
    // The first look, then ten, each of at most sixteen pages.
    EXPECT_LE(reader.server().requests().size(), 1u + 10u * 16u);
}

// The page cap of follow: 64M unless QUORVANE_MAX_BODY says less, whatever the general cap.
TEST(MessagesFollow, APageLargerThanThePageCapIsRefused) {
    RecordingServer srv;
    std::string items;
    for (int i = 0; i < 100; ++i)
        items +=
            std::string(items.empty() ? "" : ",") + R"({"name":"a rather long name for a message","time":1})";
    srv.otherwise(json_reply(200, R"({"total":100,"offset":0,"limit":100,"messages":[)" + items + "]}"));
    auto r = run_cli({"messages", "follow", "c1", "K", "--retry-for", "0"},
                     {.env = {{"QUORVANE_READER_URL", srv.url()}, {"QUORVANE_MAX_BODY", "2K"}}});
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::HasSubstr("response body larger than 2K (QUORVANE_MAX_BODY)"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(srv.requests().size(), 1u);
}

// Real time, but its waits take none: for the time-outs of real transfers measured on the clock
// the loop reads. Each wait's start is kept.
class RealTimeWaitless final : public cli::Clock {
  public:
    time_point now() override { return std::chrono::steady_clock::now() + skipped_; }
    void sleep_for(duration d) override {
        waits.push_back(now());
        skipped_ += d;
    }
    std::vector<time_point> waits;

  private:
    duration skipped_{};
};

// A reader that answers once and then never again. The first failure waits out the idle time-out
// (three seconds here); after it the retry window (two seconds) bounds the whole time failing, the
// retried requests' own time-outs included: each is cut to what is left of the window, where it used
// to wait a whole idle time-out of its own (three seconds past the window's end). With
// --retry-for 0 the first failure ends the run.
TEST(MessagesFollow, AReaderThatNeverAnswersIsGivenUpWithinTheRetryWindow) {
    for (const std::string retry_for : {"2s", "0"}) {
        std::mutex mu;
        std::condition_variable done_cv;
        bool done = false;
        RecordingServer reader;
        std::atomic<int> requests = 0;
        reader.otherwise([&](const RecordedRequest&) {
            if (++requests == 1) return json_reply(200, R"({"total":0,"offset":0,"limit":100})");
            std::unique_lock lock(mu);
            done_cv.wait(lock, [&] { return done; }); // hangs until the test is over
            return json_reply(200, "{}");
        });
        RealTimeWaitless clock;
        auto r = run_app({"messages", "follow", "c1", "K", "--retry-for", retry_for},
                         realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }),
                         {.clock = &clock, .env = {{"QUORVANE_IDLE_TIMEOUT", "3"}}});
        const auto end = clock.now();
        {
            std::lock_guard lock(mu);
            done = true;
        }
        done_cv.notify_all();
        EXPECT_EQ(r.exit_code, 1) << retry_for;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("GET " + reader.url() + "/channels/c1/messages"), std::string::npos) << r.err;
        if (retry_for == "0") {
            EXPECT_EQ(r.err.find("trying again"), std::string::npos) << r.err;
            EXPECT_EQ(requests, 2);
            continue;
        }
        EXPECT_NE(r.err.find("; trying again for up to 2s\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("warning: the reader failed for 2s (--retry-for); giving up\n"),
                  std::string::npos)
            << r.err;
        // Wait 1 is the interval before the look; wait 2 the first retry's, at the first failure.
        ASSERT_GE(clock.waits.size(), 2u);
        const auto failing = end - clock.waits[1];
        EXPECT_GE(failing, std::chrono::milliseconds(1900));
        EXPECT_LT(failing, std::chrono::milliseconds(2900)) << "the retries outlasted their window";
    }
}

// On a terminal, one line on standard error says what runs and how to stop it; piped, nothing.
TEST(MessagesFollow, AStartLineOnlyOnATerminal) {
    for (bool terminal : {false, true}) {
        FakeReader reader(1);
        StepClock clock;
        auto r = run_app({"messages", "follow", "c1.room", "K", "--for", "2s"},
                         realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }),
                         {.clock = &clock, .err_terminal = terminal});
        EXPECT_EQ(r.err, terminal ? "following c1.room (Ctrl-C to stop)\n" : "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(MessagesFollow, ARetryWindowOfItsOwn) {
    FakeReader reader(1);
    StepClock clock;
    reader.before = [](int request) -> std::optional<Reply> {
        if (request >= 2) return Reply{.status = 503};
        return std::nullopt;
    };
    auto r = follow(reader, clock, {"--retry-for", "5s"});
    EXPECT_EQ(r.err, "warning: failed to read messages : 503 Service Unavailable; trying again for up to 5s\n"
                     "warning: the reader failed for 5s (--retry-for); giving up\n"
                     "failed to read messages : 503 Service Unavailable\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_GE(clock.now().time_since_epoch(), 6s);
    EXPECT_LT(clock.now().time_since_epoch(), 7s);
}

TEST(MessagesFollow, RefusalsAreNeverRetried) {
    for (int status : {401, 403, 404}) {
        FakeReader reader(1);
        StepClock clock;
        reader.before = [&](int) -> std::optional<Reply> { return Reply{.status = status}; };
        auto r = follow(reader, clock, {});
        EXPECT_EQ(r.out, "");
        // A hint may follow (hints_test.cpp has them).
        EXPECT_TRUE(r.err.starts_with("failed to read messages : " + std::to_string(status) + " " +
                                      std::string(http::standard_reason(status)) + "\n"))
            << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(reader.server().requests().size(), 1u) << status;
    }
}

TEST(MessagesFollow, AStopSignalEndsTheRunAfterTheLineBeingWritten) {
    FakeReader reader(0);
    StepClock clock;
    clock.on_wait = [&](int wait) {
        reader.add(2);
        if (wait == 3) std::raise(SIGTERM);
    };
    auto r = follow(reader, clock, {});
    EXPECT_EQ(r.out, lines(0, 4));
    EXPECT_EQ(r.exit_code, 0);
    // The handler is gone with the run: SIGTERM is the process's own again.
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Options that do not read as they should: an error line, nothing sent.
TEST(MessagesFollow, BadOptionsSendNothing) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--interval", "5m30"},
         "invalid duration \"5m30\" for --interval: expected seconds such as 2 or 2.5, or a duration such as "
         "500ms, 1m30s or 7d"},
        {{"--for", "0s"}, "invalid duration \"0s\" for --for: shorter than a millisecond"},
        {{"--for", "101d"}, "invalid duration \"101d\" for --for: longer than 100 days"},
        {{"--for", "0.4ms"}, "invalid duration \"0.4ms\" for --for: shorter than a millisecond"},
        {{"--interval", "2401h"}, "invalid duration \"2401h\" for --interval: longer than 100 days"},
        {{"-l", "0"}, "the page size (-l) must be at least 1"},
        {{"--retry-for", "-1s"},
         "invalid duration \"-1s\" for --retry-for: expected seconds such as 2 or 2.5, or a duration such as "
         "500ms, 1m30s or 7d"},
    };
    for (const auto& [args, error] : cases) {
        FakeReader reader(0);
        StepClock clock;
        auto r = follow(reader, clock, args);
        // On standard error, whatever the format: standard output carries only messages.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, error + "\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(reader.server().requests().empty());
    }
}

TEST(MessagesFollow, DurationsReadAsWritten) {
    const std::pair<const char*, std::chrono::milliseconds> cases[] = {
        {"500ms", 500ms}, {"2s", 2s},      {"1m", 1min},   {"1.5s", 1500ms}, {"1h30m", 90min}, {"1m30s", 90s},
        {"5", 5s},        {"2.5", 2500ms}, {"1.5ms", 2ms}, {"1.4ms", 1ms},   {"100d", 2400h},
    };
    for (const auto& [text, want] : cases) {
        auto d = cli::parseDuration(text, "for");
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(*d, want) << text;
    }
}

// The built binary, stopped with SIGTERM while messages arrive: whole lines, then exit 0.
TEST(MessagesFollow, SigtermToTheProgramEndsItCleanly) {
    FakeReader reader(0);
    reader.before = [&](int) -> std::optional<Reply> {
        reader.add(1);
        return std::nullopt;
    };
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string cli = QV_CLI_PATH;
    const std::string env = "QUORVANE_READER_URL=" + reader.url();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        putenv(const_cast<char*>(env.c_str()));
        execl(cli.c_str(), cli.c_str(), "messages", "follow", "c1", "k", "--interval", "10ms", "--for", "60s",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    // Three lines in, then the signal.
    while (std::count(text.begin(), text.end(), '\n') < 3) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    kill(pid, SIGTERM);
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // m0 was there before the first read; what followed shows in order.
    std::istringstream in(text);
    int k = 1;
    for (std::string l; std::getline(in, l); ++k)
        EXPECT_EQ(l + "\n", line(k));
    EXPECT_GE(k, 4);
}

} // namespace
} // namespace qv::test
