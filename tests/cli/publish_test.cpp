// `messages publish` and `simulate` as a user runs them, against a recording adapter: what each line
// of the input becomes, the summary's counts when some answers are refusals or time out, a fleet
// refused from the start, and an interrupt in the middle of a run.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The adapter: 202 for every message, but the statuses a message names ("e400", "e503") and a late
// answer for "slow".
void adapter(RecordingServer& srv) {
    // The handler looks only at the body, so a test picks its answer by the line it feeds in. A
    // body that matches none of the names, such as "ok", gets an empty 202.
    srv.otherwise([](const RecordedRequest& req) {
        if (req.body == "e400") return json_reply(400, R"({"error":"bad pack"})");
        if (req.body == "e503") return json_reply(503, R"({"error":"busy"})");
        // The sleep only has to outlast the client's time-out. The reply is still 202, so a "slow"
        // message fails through lateness alone and not through its status.
        if (req.body == "slow") std::this_thread::sleep_for(3s);
        return Reply{.status = 202};
    });
}

// Parses the whole of standard output as one JSON value, so stray text around the summary is a
// failure too. On bad output it records the failure and returns an empty object; a caller's
// as_int64 on a missing member then throws, which also ends that test.
boost::json::object summary(const std::string& out) {
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    if (ec || !v.is_object()) {
        ADD_FAILURE() << "no summary: " << out;
        return {};
    }
    return v.as_object();
}

// Keeps the order of srv.requests(), because callers compare the result with an ordered list.
std::vector<std::string> bodies(const RecordingServer& srv) {
    std::vector<std::string> out;
    for (const auto& r : srv.requests())
        out.push_back(r.body);
    return out;
}

// For n = 2 this gives two lines, [{"n":"n","v":1}] and [{"n":"n","v":2}], each with its line end.
// The growing number makes a lost, doubled or swapped message visible.
std::string numbered(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += R"([{"n":"n","v":)" + std::to_string(i) + "}]\n";
    return s;
}
// The same texts as numbered(n) without the line ends, since the end of a line is no part of the
// message. The two literals must change together.
std::vector<std::string> numberedBodies(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(R"([{"n":"n","v":)" + std::to_string(i) + "}]");
    return out;
}

// One input and what must come of it. A row that gives only name, input and sent expects no
// failures and runs with no added environment or options.
struct LinesCase {
    std::string name;
    std::string input;
    std::vector<std::string> sent; // the bodies, in order
    // Lines that the client itself turns down. They never reach the server, so they are absent
    // from the list above, yet the summary counts them as sent and failed.
    std::int64_t failed = 0;
    std::vector<std::pair<std::string, std::string>> env = {};
    std::vector<std::string> extra = {};
};
// gtest finds this overload through the type's namespace and prints the row's name in a failure
// message instead of the raw bytes of the struct.
void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}
// A line of "\r\n" is empty once its CR is gone, so it is skipped like "\n". The row with 1.50 and
// the bytes ff 01 shows that bodies are neither parsed nor rewritten. With a cap of 1K, 3000 x's
// fail but "after" still goes out, and the 200000 y's are counted although no line end ever comes.
// Running into --count 2 leaves c and d unsent and is no failure.
const std::vector<LinesCase> kLines = {
    {"one a line", "a\nb\nc\n", {"a", "b", "c"}},
    {"empty lines skipped", "\n\na\n\n\nb\n\r\n", {"a", "b"}},
    {"CR LF stripped, CR inside kept", "a\r\nb\rc\r\n", {"a", "b\rc"}},
    {"last line without its end", "a\nb", {"a", "b"}},
    {"bytes kept as they are", " {\"v\": 1.50}\t\n\xff\x01\n", {" {\"v\": 1.50}\t", "\xff\x01"}},
    {"no input", "", {}},
    {"a line over the cap counted",
     "short\n" + std::string(3000, 'x') + "\nafter\n",
     {"short", "after"},
     1,
     {{"QUORVANE_MAX_BODY", "1K"}}},
    {"a line over the cap at the end",
     "short\n" + std::string(200000, 'y'),
     {"short"},
     1,
     {{"QUORVANE_MAX_BODY", "1K"}}},
    {"order kept on one connection", numbered(1000), numberedBodies(1000)},
    {"count ends it", "a\nb\nc\nd\n", {"a", "b"}, 0, {}, {"--count", "2"}},
};
class PublishLines : public testing::TestWithParam<LinesCase> {};
// Runs one row through the real program and checks three views of it: the exit status, the
// requests as the server got them, and the summary's counts.
TEST_P(PublishLines, EachLineIsOneMessage) {
    const LinesCase& c = GetParam();
    RecordingServer srv;
    adapter(srv);
    // The first dot in the channel argument splits channel from subtopic: "c1.room" must arrive as
    // /http/channels/c1/messages/room.
    std::vector<std::string> args = {"messages", "publish", "c1.room", "key-1", "-F", "ndjson"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // A copy, because the row is const and the server's address is known only now.
    auto env = c.env;
    env.emplace_back("QUORVANE_URL", srv.url());
    auto r = run_cli(args, {.env = env, .stdin_text = c.input});
    EXPECT_EQ(r.exit_code, c.failed == 0 ? 0 : 1) << r.err;
    EXPECT_EQ(bodies(srv), c.sent);
    for (const auto& req : srv.requests()) {
        EXPECT_EQ(req.target, "/http/channels/c1/messages/room");
        EXPECT_EQ(req.header("Authorization"), "key-1");
        EXPECT_EQ(req.header("Content-Type"), "application/senml+json");
    }
    auto s = summary(r.out);
    const auto n = static_cast<std::int64_t>(c.sent.size());
    // In the row with the long middle line two bodies arrive and one line fails, so the summary
    // must say sent 3, accepted 2, failed 1.
    EXPECT_EQ(s["sent"].as_int64(), n + c.failed) << r.out;
    EXPECT_EQ(s["accepted"].as_int64(), n) << r.out;
    EXPECT_EQ(s["failed"].as_int64(), c.failed) << r.out;
    if (c.failed != 0) {
        // at() throws when the cause is missing, so it is asked only in rows that expect a
        // failure.
        EXPECT_EQ(s["failures"].at("line over QUORVANE_MAX_BODY").as_int64(), c.failed);
    }
}
// gtest takes only letters, digits and underscores in a test name, and the row names hold spaces
// and commas, so they go through rowName. The index is the row's place in kLines, as ValuesIn
// keeps the order.
INSTANTIATE_TEST_SUITE_P(Publish, PublishLines, testing::ValuesIn(kLines), [](const auto& info) {
    return rowName(kLines, info.index, [](const LinesCase& c) { return c.name; });
});

// A share of the answers refuse or come too late: each is counted by its status or its cause, the
// run goes on, and ends with status 1 and a line that says how many failed.
TEST(Publish, TheSummaryCountsFailuresByStatusAndCause) {
    RecordingServer srv;
    adapter(srv);
    // Seven lines: three "ok" are accepted; one e400, two e503 and one slow fail, which gives the
    // 4 of 7 expected below.
    const std::string input = "ok\ne400\nok\ne503\nslow\ne503\nok\n";
    auto r =
        run_cli({"messages", "publish", "c1", "k", "--connections", "3"},
                {.env = {{"QUORVANE_URL", srv.url()}, {"QUORVANE_TIMEOUT", "0.5"}}, .stdin_text = input});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("4 of 7 messages were not accepted\n"), std::string::npos) << r.err;
    auto s = summary(r.out);
    EXPECT_EQ(s["sent"].as_int64(), 7);
    EXPECT_EQ(s["accepted"].as_int64(), 3);
    EXPECT_EQ(s["failed"].as_int64(), 4);
    // Compared as text, so the order of the members counts as well: statuses first, then the
    // cause. It must not depend on which of the three connections is answered first.
    EXPECT_EQ(boost::json::serialize(s["failures"]), R"({"400":1,"503":2,"timed out":1})");
    const auto& lat = s["latency_ms"].as_object();
    // Only the presence of the percentiles is checked, as their values vary with the machine. The
    // maximum has a lower bound, set a little under the 500 ms time-out to leave room for timing.
    for (const char* k : {"p50", "p90", "p99", "max"})
        EXPECT_TRUE(lat.contains(k)) << k;
    // The late answer counts from when its message was due: at least the time-out.
    EXPECT_GE(lat.at("max").to_number<double>(), 450.0);
}

// One good run from a file, then three runs that must fail before they send anything. All share
// one server, so the request count at the end covers the four together.
TEST(Publish, FromAFileAndItsErrors) {
    RecordingServer srv;
    adapter(srv);
    TempDir dir;
    const auto file = (dir.path() / "lines.txt").string();
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("x\ny\n", f);
        std::fclose(f);
    }
    auto r =
        run_cli({"messages", "publish", "c1", "k", "--file", file}, {.env = {{"QUORVANE_URL", srv.url()}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(bodies(srv), (std::vector<std::string>{"x", "y"}));
    // Errors go to standard error, standard output stays the summary's alone.
    auto missing = run_cli({"messages", "publish", "c1", "k", "--file", file + ".none"},
                           {.env = {{"QUORVANE_URL", srv.url()}}});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("cannot read messages file \"" + file + ".none\": ")) << missing.err;
    // No --file here, so the messages would come from standard input, and a key of "-" asks for
    // that same input. The two cannot share it, and the run is refused.
    auto key_from_input = run_cli({"messages", "publish", "c1", "-"}, {.env = {{"QUORVANE_URL", srv.url()}}});
    EXPECT_EQ(key_from_input.exit_code, 1);
    EXPECT_NE(key_from_input.err.find("standard input holds the messages"), std::string::npos);
    auto usage = run_cli({"messages", "publish", "c1"});
    EXPECT_EQ(usage.exit_code, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "usage: publish <channel_id>[.<subtopic>...] <thing_key>\n");
    // Both requests belong to the first run, x and y; the failed runs added none.
    EXPECT_EQ(srv.requests().size(), 2u);
}

// A status that refuses every device, and the advice the user must get for it.
struct RefusedCase {
    std::string name;
    int status;
    std::string hint;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}
// The two statuses need different remedies, so each has its own hint: 403 is about the connection
// to the channel, 401 about the key itself.
const std::vector<RefusedCase> kRefused = {
    {"not connected", 403,
     "hint: the thing is not connected to the channel; connect it with quorvane-cli things connect"},
    {"unknown keys", 401, "hint: the platform knows no thing with that key"},
};
class SimulateRefused : public testing::TestWithParam<RefusedCase> {};
// Every device refused by its first answer: the run stops at once (not after --for), with the
// refusal's error line and a hint, and the summary of what was sent.
TEST_P(SimulateRefused, StopsAtOnceWithAHint) {
    const RefusedCase& c = GetParam();
    RecordingServer srv;
    // The "no" in this body is what must come back on the "service: no" line.
    srv.otherwise(json_reply(c.status, R"({"error":"no"})"));
    TempDir dir;
    const auto keys = (dir.path() / "keys").string();
    {
        std::FILE* f = std::fopen(keys.c_str(), "w");
        // The blank line between k2 and k3 must not count as a key; the set of keys seen at the
        // end would show an extra entry.
        std::fputs("k1\nk2\n\nk3\n", f);
        std::fclose(f);
    }
    // The run is asked to last 60 s, twice the limit of 30, so only a run that stops early can
    // pass.
    auto r = run_cli({"simulate", "c1", "@" + keys, "--rate", "50", "--for", "60s", "-F", "ndjson"},
                     {.env = {{"QUORVANE_URL", srv.url()}}, .time_limit_s = 30});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("failed to publish message : " + std::to_string(c.status)), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("service: no\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
    auto s = summary(r.out);
    EXPECT_EQ(s["accepted"].as_int64(), 0);
    // At least three, one for each key, and not exactly three: the count may go higher before the
    // run stops.
    EXPECT_GE(s["sent"].as_int64(), 3);
    EXPECT_LT(s["seconds"].to_number<double>(), 30.0);
    // Each of the three keys was tried.
    std::set<std::string> seen;
    // A request without the header enters the set as an empty string, so it breaks the comparison
    // instead of going unnoticed.
    for (const auto& req : srv.requests())
        seen.insert(req.header("Authorization").value_or(""));
    EXPECT_EQ(seen, (std::set<std::string>{"k1", "k2", "k3"}));
}
INSTANTIATE_TEST_SUITE_P(Simulate, SimulateRefused, testing::ValuesIn(kRefused), [](const auto& info) {
    return rowName(kRefused, info.index, [](const RefusedCase& c) { return c.name; });
});

// SIGINT in the middle of a run: no new message leaves, those in flight are answered and counted,
// and the summary is printed; nothing failed, so the status is 0.
TEST(Simulate, AnInterruptEndsTheRunWithItsSummary) {
    RecordingServer srv;
    // Each answer takes 300 ms, so messages are still in flight when the signal arrives.
    srv.otherwise([](const RecordedRequest&) {
        std::this_thread::sleep_for(300ms);
        return Reply{.status = 202};
    });
    // The process is started by hand because the test needs its pid to send the signal while it
    // runs.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string cli = QV_CLI_PATH;
    const std::string env = "QUORVANE_URL=" + srv.url();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output becomes the pipe's write end. Both original descriptors are then closed,
        // so that descriptor 1 is the child's only hold on the pipe.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // putenv keeps the pointer and does not copy the text, so the string must live until execl
        // replaces the process.
        putenv(const_cast<char*>(env.c_str()));
        execl(cli.c_str(), cli.c_str(), "simulate", "c1", "k", "--rate", "100", "--connections", "4", "--for",
              "60s", "-F", "ndjson", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves without running the exit handlers that the
        // child inherited from the test process.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see the end of the
    // output.
    close(out[1]);
    // Waits up to 2000 steps of 5 ms, 10 s, for four requests, one for each connection. If they do
    // not come, the signal is sent anyway and the check on "sent" fails.
    for (int i = 0; i < 2000 && srv.requests().size() < 4; ++i)
        std::this_thread::sleep_for(5ms);
    kill(pid, SIGINT);
    std::string text;
    char buf[4096];
    // Reads until the child closes its output, and only then waits for it. The other way round, a
    // child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program that does not handle SIGINT is killed by it. The exit status has a meaning only
    // after a normal exit, hence ASSERT.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    auto s = summary(text);
    EXPECT_GE(s["sent"].as_int64(), 4);
    // Equality here and with the server's own count shows that no message in flight was dropped or
    // left out of the summary.
    EXPECT_EQ(s["accepted"].as_int64(), s["sent"].as_int64());
    EXPECT_EQ(static_cast<std::int64_t>(srv.requests().size()), s["sent"].as_int64());
}

// An empty list of extra options has a meaning of its own: that row runs with an empty keys file
// instead of the key "k".
struct OptionCase {
    std::string name;
    std::vector<std::string> extra;
    std::string err; // the start of standard error
};
void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}
// Each text is a prefix. Those that end in a colon leave the detailed reason open, and the last
// stops before the file's path.
const std::vector<OptionCase> kOptionErrors = {
    {"rate zero", {"--rate", "0"}, "--rate must be above 0 and at most 1000000 messages a second\n"},
    {"rate not a number", {"--rate", "fast"}, "invalid rate \"fast\": not a number\n"},
    {"bad duration", {"--for", "soon"}, "invalid duration \"soon\" for --for:"},
    {"bad signal", {"--signal", "bad name"}, "invalid signal \"bad name\" for --signal:"},
    {"too many connections", {"--connections", "5000"}, "--connections is at most 1024\n"},
    {"no keys in the file", {}, "no thing key in "},
};
class SimulateOptions : public testing::TestWithParam<OptionCase> {};
// A bad option: its error on standard error, nothing on standard output, nothing sent.
TEST_P(SimulateOptions, ErrorsGoToStandardError) {
    const OptionCase& c = GetParam();
    RecordingServer srv;
    TempDir dir;
    const auto empty = (dir.path() / "none").string();
    // Creates the file with nothing in it, so the error is about missing keys and not about a
    // missing file.
    std::fclose(std::fopen(empty.c_str(), "w"));
    std::vector<std::string> args = {"simulate", "c1", c.extra.empty() ? "@" + empty : "k"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_cli(args, {.env = {{"QUORVANE_URL", srv.url()}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_TRUE(srv.requests().empty());
}
INSTANTIATE_TEST_SUITE_P(Simulate, SimulateOptions, testing::ValuesIn(kOptionErrors), [](const auto& info) {
    return rowName(kOptionErrors, info.index, [](const OptionCase& c) { return c.name; });
});

} // namespace
} // namespace qv::test
