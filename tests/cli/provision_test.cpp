// The provision commands: the bulk requests they send and what they print. In process, but for the
// test setup, whose password and mail domain come from the environment.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>

namespace qv::test {
namespace {

// Echoes a bulk creation: every record of the request array gets an id (and things a key).
Handler bulkEcho(const std::string& list, bool keys) {
    // Captures by value because the handler is called after bulkEcho has returned, when a
    // reference to the list name could dangle.
    return [list, keys](const RecordedRequest& req) {
        auto v = boost::json::parse(req.body);
        boost::json::array out;
        // Counts from 0 in every request, so ids follow the position in the array: the second
        // thing gets things-id-1 and things-key-1.
        int n = 0;
        for (auto& e : v.as_array()) {
            // Works on a copy of the record, so what the client sent comes back along with the new
            // id.
            boost::json::object o = e.as_object();
            o["id"] = list + "-id-" + std::to_string(n);
            if (keys) o["key"] = list + "-key-" + std::to_string(n);
            ++n;
            out.push_back(o);
        }
        // The list name is also the key of the reply, as in {"things":[...]}.
        return json_reply(201, boost::json::serialize(boost::json::object{{list, out}}));
    };
}

TEST(ProvisionThings, OneBulkRequestAndThePrintedList) {
    RecordingServer srv;
    srv.on("POST", "/things/bulk", bulkEcho("things", true));
    TempDir dir;
    auto csv = dir.write("things.csv", "lamp,ignored\n\"desk, left\",x\n");
    auto r = run_app({"provision", "things", csv.string(), "TOKEN", "-m", srv.url()});
    // The echo adds id and key after the name, yet the fields are expected in alphabetical order,
    // so the printed order does not come from the reply.
    EXPECT_EQ(r.out, "\n[\n  {\n    \"id\": \"things-id-0\",\n    \"key\": \"things-key-0\",\n    \"name\": "
                     "\"lamp\"\n  },\n"
                     "  {\n    \"id\": \"things-id-1\",\n    \"key\": \"things-key-1\",\n    \"name\": "
                     "\"desk, left\"\n  }\n]\n\n");
    EXPECT_EQ(r.exit_code, 0);
    auto req = srv.only_request();
    EXPECT_EQ(req.body, R"([{"name":"lamp"},{"name":"desk, left"}])");
    EXPECT_EQ(req.header("Authorization"), "TOKEN");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(ProvisionChannels, JSONFileSentAsDecoded) {
    RecordingServer srv;
    // The value of -t becomes the first part of the path, here /tp.
    srv.on("POST", "/tp/channels/bulk", bulkEcho("channels", false));
    TempDir dir;
    auto file = dir.write("ch.json",
                          R"([{"name":"c","metadata":{"big":12345678901234567890,"f":1.50}},{"other":1}])");
    auto r = run_app({"provision", "channels", file.string(), "T", "-m", srv.url(), "-t", "tp"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The large integer keeps all its digits, while 1.50 is written again as 1.5. A record without
    // a known field is still sent, as {}, so the number of records stays that of the file.
    EXPECT_EQ(srv.only_request().body,
              R"([{"name":"c","metadata":{"big":12345678901234567890,"f":1.5}},{}])");
}

// A connections file in CSV names pairs, and exactly those get connected: one request when they
// are every thing with every channel (the service joins all listed things with all listed
// channels), else one request per thing.
struct ConnectCase {
    std::string name;
    std::string file; // its name gives the format
    std::string content;
    std::vector<std::string> bodies; // the requests, in order
    // The test's handler counts requests from 1, so 0 never matches and all of them succeed.
    int fail_at = 0;                 // the request that gets 404 (1-based; 0: none)
    std::string err;                 // standard error
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes the insides of the two arrays as ready JSON text, quotes and commas included. The channels
// come first, as in the body the client sends.
std::string conn(const std::string& channels, const std::string& things) {
    return R"({"channel_ids":[)" + channels + R"(],"thing_ids":[)" + things + "]}";
}

// In "scattered", one joint request would also connect T1 with C3 and T2 with C2, which the file
// does not list. So each thing gets its own request, in order of first appearance: T2 with C1 and
// C3, then T1 with C2 and C1. Repeated pairs are dropped when requests are split by thing, but a
// full grid sends the file's columns as they are, repeats included. A JSON file is not split, and
// a failing single request adds no count on standard error.
const std::vector<ConnectCase> kConnectCases = {
    {"one_thing", "c.csv", "T1,C1\nT1,C2\nT1,C3\n", {conn(R"("C1","C2","C3")", R"("T1","T1","T1")")}},
    {"one_channel", "c.csv", "T1,C1\nT2,C1\n", {conn(R"("C1","C1")", R"("T1","T2")")}},
    {"grid",
     "c.csv",
     "T2,C1\nT1,C2\nT1,C1\nT2,C2\n",
     {conn(R"("C1","C2","C1","C2")", R"("T2","T1","T1","T2")")}},
    {"grid_with_repeats", "c.csv", "T1,C1\nT1,C1\n", {conn(R"("C1","C1")", R"("T1","T1")")}},
    {"two_pairs", "c.csv", "T1,C1\nT2,C2\n", {conn(R"("C1")", R"("T1")"), conn(R"("C2")", R"("T2")")}},
    {"scattered",
     "c.csv",
     "T2,C1\nT1,C2\nT2,C3\nT1,C1\n",
     {conn(R"("C1","C3")", R"("T2")"), conn(R"("C2","C1")", R"("T1")")}},
    {"repeated_pairs",
     "c.csv",
     "T1,C1\nT2,C2\nT1,C1\nT2,C2\n",
     {conn(R"("C1")", R"("T1")"), conn(R"("C2")", R"("T2")")}},
    {"failure_on_the_second",
     "c.csv",
     "T1,C1\nT2,C2\nT3,C3\n",
     {conn(R"("C1")", R"("T1")"), conn(R"("C2")", R"("T2")")},
     2,
     "1 of 3 things were connected before this failure\n"},
    {"failure_on_the_first",
     "c.csv",
     "T1,C1\nT2,C2\n",
     {conn(R"("C1")", R"("T1")")},
     1,
     "0 of 2 things were connected before this failure\n"},
    {"failure_of_a_grid", "c.csv", "T1,C1\nT2,C1\n", {conn(R"("C1","C1")", R"("T1","T2")")}, 1},
    {"json_keeps_its_lists",
     "c.json",
     R"({"thing_ids":["T1","T2"],"channel_ids":["C1","C2"]})",
     {conn(R"("C1","C2")", R"("T1","T2")")}},
    {"empty_file", "c.csv", "", {R"({"channel_ids":null,"thing_ids":null})"}},
};

class ProvisionConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ProvisionConnect, SendsExactlyThePairs) {
    const ConnectCase& c = GetParam();
    RecordingServer srv;
    // Atomic so that the count also holds if the server calls the handler on another thread.
    std::atomic<int> calls{0};
    srv.on("POST", "/connect",
           [&](const RecordedRequest&) { return Reply{.status = ++calls == c.fail_at ? 404 : 200}; });
    TempDir dir;
    auto file = dir.write(c.file, c.content);
    auto r = run_app({"provision", "connect", file.string(), "T", "-m", srv.url()});
    std::vector<std::string> bodies;
    // Collects every request instead of asking for a single one, as the number of requests is part
    // of what is tested.
    for (const auto& q : srv.requests()) {
        EXPECT_EQ(q.header("Authorization"), "T");
        bodies.push_back(q.body);
    }
    // Compares count, order and text at once. For "failure_on_the_second" it also proves that
    // nothing is sent for T3 after the 404.
    EXPECT_EQ(bodies, c.bodies);
    // Success prints nothing at all. The reason for a failure goes to standard output and the
    // count of connected things to standard error.
    EXPECT_EQ(r.out, c.fail_at != 0 ? "\nfailed to connect thing to channel : 404 Not Found\n\n" : "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.fail_at != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ProvisionConnect, testing::ValuesIn(kConnectCases), [](const auto& info) {
    return rowName(kConnectCases, info.index, [](const ConnectCase& c) { return c.name; });
});

// Bad files and arguments send nothing. {dir} stands for a folder that holds one.csv (a record of
// one field) and t.txt, and no missing.csv.
struct BadInputRow {
    std::string name;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const BadInputRow& r, std::ostream* os) {
    *os << r.name;
}

// The rows fail at different points: finding the file, reading its records, choosing a format by
// extension and counting arguments.
const std::vector<BadInputRow> kBadInputs = {
    {"missing file",
     {"provision", "things", "{dir}/missing.csv", "T"},
     "\nstat {dir}/missing.csv: No such file or directory\n\n"},
    {"connections record of one field",
     {"provision", "connect", "{dir}/one.csv", "T"},
     "\nmalformed CSV\n\n"},
    {"unsupported extension",
     {"provision", "things", "{dir}/t.txt", "T"},
     "\nunsupported provisioning file {dir}/t.txt (extension \".txt\"): use a \".csv\" or \".json\" "
     "file\n\n"},
    {"one argument short",
     {"provision", "things", "only-one"},
     "\nusage: things <things_file> <user_token>\n\n"},
    {"test with an argument", {"provision", "test", "extra"}, "\nusage: test\n\n"},
};

class BadInput : public testing::TestWithParam<BadInputRow> {};

TEST_P(BadInput, SendsNothing) {
    const BadInputRow& c = GetParam();
    // The server runs although no row may reach it: its address is passed with -m, so a request
    // sent by mistake would be recorded.
    RecordingServer srv;
    TempDir dir;
    dir.write("one.csv", "T1\n");
    dir.write("t.txt", "a\n");
    auto in_dir = [&](std::string s) {
        // Searches again from the start after each replacement, so any number of placeholders is
        // handled. The 5 is the length of "{dir}".
        for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;)
            s.replace(at, 5, dir.path().string());
        return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(in_dir(a));
    args.insert(args.end(), {"-m", srv.url()});
    auto r = run_app(args);
    // The expected text gets the same replacement as the arguments, since messages repeat the path
    // as it was given.
    EXPECT_EQ(r.out, in_dir(c.out));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Provision, BadInput, testing::ValuesIn(kBadInputs), [](const auto& info) {
    return rowName(kBadInputs, info.index, [](const BadInputRow& r) { return r.name; });
});

// The password of the test setup comes from the environment.
TEST(Provision, TestPasswordOfTheWrongFormSendsNothing) {
    RecordingServer srv;
    // Four digits instead of eight. The built binary is run so that the variable is set for that
    // process and not for the test itself.
    auto r = run_cli({"provision", "test", "-m", srv.url()}, {.env = {{"QUORVANE_TEST_PASSWORD", "1234"}}});
    EXPECT_EQ(r.out, "\nQUORVANE_TEST_PASSWORD must be exactly eight decimal digits\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());
}

class ProvisionTest : public ::testing::Test {
  protected:
    // Answers each endpoint of the setup with success. A test that wants a failure registers the
    // same method and path again before run(), and relies on the later reply being used.
    void SetUp() override {
        srv.on("POST", "/users", Reply{.status = 201});
        srv.on("POST", "/tokens", json_reply(201, R"({"token":"TKN"})"));
        srv.on("POST", "/things/bulk", bulkEcho("things", true));
        srv.on("POST", "/channels/bulk", bulkEcho("channels", false));
        srv.on("POST", "/connect", Reply{.status = 200});
    }
    // Both variables are set here so that the setup uses a known password and mail domain.
    RunResult run() {
        return run_cli(
            {"provision", "test", "-m", srv.url()},
            {.env = {{"QUORVANE_TEST_PASSWORD", "12345678"}, {"QUORVANE_TEST_MAIL_DOMAIN", "test.example"}}});
    }
    // GoogleTest makes a new fixture for each test, so every test starts with an empty list of
    // requests.
    RecordingServer srv;
};

TEST_F(ProvisionTest, BuildsTheSetupInOrder) {
    auto r = run();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    auto reqs = srv.requests();
    // Stops here on any other count, because the requests are read by index below.
    ASSERT_EQ(reqs.size(), 6u);
    std::vector<std::string> targets;
    for (const auto& q : reqs)
        targets.push_back(q.method + " " + q.target);
    // The order follows from the data: the token is needed for the bulk requests, and their
    // replies supply the ids that are connected last.
    EXPECT_EQ(targets, (std::vector<std::string>{"POST /users", "POST /tokens", "POST /things/bulk",
                                                 "POST /channels/bulk", "POST /connect", "POST /connect"}));
    std::smatch m;
    // The mail name differs from run to run, so only its form is checked: two words of small
    // letters joined by an underscore. The match points into reqs[0].body, which must stay
    // unchanged while m is in use.
    ASSERT_TRUE(std::regex_match(
        reqs[0].body, m, std::regex(R"(\{"email":"([a-z]+_[a-z]+)@test\.example","password":"12345678"\})")))
        << reqs[0].body;
    std::string email = m[1].str() + "@test.example";
    // Both limits count the underscore, too.
    EXPECT_GE(m[1].length(), 8);
    EXPECT_LE(m[1].length(), 27);
    // The token is asked for with the very credentials the user was created with.
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_EQ(reqs[2].body, R"([{"name":"d0"},{"name":"d1"}])");
    EXPECT_EQ(reqs[2].header("Authorization"), "TKN");
    EXPECT_EQ(reqs[3].body, R"([{"name":"c0"},{"name":"c1"}])");
    // d0 is joined to both channels and d1 to c0 only. One request with both things and both
    // channels would also connect d1 to c1.
    EXPECT_EQ(reqs[4].body,
              R"({"channel_ids":["channels-id-0","channels-id-1"],"thing_ids":["things-id-0"]})");
    EXPECT_EQ(reqs[5].body, R"({"channel_ids":["channels-id-0"],"thing_ids":["things-id-1"]})");

    // Four blocks in the order of the steps: user, token, things, channels. The user block shows
    // the email without the password, and connecting prints nothing.
    std::string want =
        "\n{\n  \"email\": \"" + email + "\"\n}\n\n" + "\n\"TKN\"\n\n" +
        "\n[\n  {\n    \"id\": \"things-id-0\",\n    \"key\": \"things-key-0\",\n    \"name\": \"d0\"\n  },\n"
        "  {\n    \"id\": \"things-id-1\",\n    \"key\": \"things-key-1\",\n    \"name\": \"d1\"\n  "
        "}\n]\n\n" +
        "\n[\n  {\n    \"id\": \"channels-id-0\",\n    \"name\": \"c0\"\n  },\n"
        "  {\n    \"id\": \"channels-id-1\",\n    \"name\": \"c1\"\n  }\n]\n\n";
    EXPECT_EQ(r.out, want);
}

TEST_F(ProvisionTest, AFailedStepStopsEverything) {
    // Replaces the 201 from SetUp, so the very first step fails.
    srv.on("POST", "/users", Reply{.status = 409});
    auto r = run();
    EXPECT_EQ(r.out, "\nfailed to create entity : 409 Conflict\n\n");
    EXPECT_EQ(r.exit_code, 1);
    // The one request is the refused user creation; no token is requested after it.
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(ProvisionTest, ABulkCreationReturningTooFewRecordsIsAnError) {
    // The setup asks for two things and gets one back, so there would be no second id to connect.
    srv.on("POST", "/things/bulk", json_reply(201, R"({"things":[{"id":"only"}]})"));
    auto r = run();
    // The output is the error alone: the user and token steps had succeeded, but their blocks are
    // not printed when a later step fails.
    EXPECT_EQ(r.out, "\nthe bulk creation of things returned 1 things, expected 2\n\n");
    EXPECT_EQ(r.exit_code, 1);
    // User, token and things were requested; the run ends before the channels.
    EXPECT_EQ(srv.requests().size(), 3u);
}

} // namespace
} // namespace qv::test
