// --all: listings read page after page and printed as one document, against a things service that
// a test scripts (entries come and go between pages, a page fails), and once against the
// development platform with a listing of thousands.
#include "cli/follow.h"
#include "cli/format.h"
#include "tests/support/app.h"
#include "tests/support/devserver.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {
namespace {

// A things service holding the things t<k> in a list: GET /things pages it (and so does
// /channels/C/things); `before` runs before each answer with the request's number (from 1) and
// may change the list, or answer instead (a reply it returns).
class FakeThings {
  public:
    explicit FakeThings(int n) {
        for (int k = 0; k < n; ++k)
            ids_.push_back("t" + std::to_string(k));
        server_.otherwise([this](const RecordedRequest& req) { return answer(req); });
    }
    std::function<std::optional<Reply>(int, std::vector<std::string>&)> before;
    // The total the service claims (none: the size of its list).
    std::optional<std::uint64_t> claimed_total;
    const RecordingServer& server() const { return server_; }
    std::string url() const { return server_.url(); }

  private:
    static std::uint64_t param(const std::string& query, const std::string& name) {
        std::istringstream in(query);
        for (std::string part; std::getline(in, part, '&');)
            if (part.starts_with(name + "=")) return std::stoull(part.substr(name.size() + 1));
        return 0;
    }
    Reply answer(const RecordedRequest& req) {
        std::lock_guard lock(mu_);
        if (before)
            if (auto r = before(++requests_, ids_)) return *r;
        const std::uint64_t offset = param(req.query(), "offset"), limit = param(req.query(), "limit");
        std::string items;
        for (std::uint64_t i = offset; i < ids_.size() && i < offset + limit; ++i)
            items += std::string(items.empty() ? "" : ",") + R"({"id":")" + ids_[i] + R"(","name":"n)" +
                     ids_[i] + R"("})";
        const std::uint64_t total = claimed_total ? *claimed_total : ids_.size();
        return json_reply(200, R"({"total":)" + std::to_string(total) + R"(,"offset":)" +
                                   std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) +
                                   R"(,"things":[)" + items + "]}");
    }

    std::mutex mu_;
    std::vector<std::string> ids_;
    int requests_ = 0;
    RecordingServer server_;
};

// The document --all prints for these things, from `offset`.
std::string document(const std::vector<std::string>& ids, std::uint64_t offset = 0) {
    std::string n = std::to_string(ids.size());
    std::string s =
        "\n{\n  \"limit\": " + n + ",\n  \"offset\": " + std::to_string(offset) + ",\n  \"things\": [";
    if (ids.empty()) s += "]";
    for (std::size_t i = 0; i < ids.size(); ++i)
        s += std::string(i == 0 ? "\n" : ",\n") + "    {\n      \"id\": \"" + ids[i] +
             "\",\n      \"name\": \"n" + ids[i] + "\"\n    }";
    if (!ids.empty()) s += "\n  ]";
    return s + ",\n  \"total\": " + n + "\n}\n\n";
}

std::vector<std::string> things(int from, int to) {
    std::vector<std::string> v;
    for (int k = from; k < to; ++k)
        v.push_back("t" + std::to_string(k));
    return v;
}

struct AllCase {
    const char* name;
    int stored;
    std::vector<std::string> args; // after "things get all T"
    std::vector<std::string> printed;
    std::vector<std::string> targets; // the requests' targets in order
    std::uint64_t offset = 0;
};

void PrintTo(const AllCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<AllCase> kAllCases = {
    {"no things", 0, {"-l", "2"}, {}, {"/things?offset=0&limit=2&name="}},
    {"one thing", 1, {"-l", "2"}, things(0, 1), {"/things?offset=0&limit=2&name="}},
    {"exactly a page", 2, {"-l", "2"}, things(0, 2), {"/things?offset=0&limit=2&name="}},
    {"several pages with a name",
     5,
     {"-l", "2", "-n", "x"},
     things(0, 5),
     {"/things?offset=0&limit=2&name=x", "/things?offset=2&limit=2&name=x",
      "/things?offset=4&limit=2&name=x"}},
    {"from an offset",
     5,
     {"-o", "1", "-l", "3"},
     things(1, 5),
     {"/things?offset=1&limit=3&name=", "/things?offset=4&limit=3&name="},
     1},
    {"the default page", 3, {}, things(0, 3), {"/things?offset=0&limit=100&name="}},
};

class ListingAllCase : public testing::TestWithParam<AllCase> {};

TEST_P(ListingAllCase, OneDocumentOfEveryPage) {
    const AllCase& c = GetParam();
    FakeThings svc(c.stored);
    std::vector<std::string> args{"things", "get", "all", "T", "--all", "-m", svc.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_app(args);
    EXPECT_EQ(r.out, document(c.printed, c.offset));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> targets;
    for (const auto& req : svc.server().requests())
        targets.push_back(req.target);
    EXPECT_EQ(targets, c.targets);
}

INSTANTIATE_TEST_SUITE_P(ListingAll, ListingAllCase, testing::ValuesIn(kAllCases), [](const auto& info) {
    return rowName(kAllCases, info.index, [](const AllCase& c) { return c.name; });
});

AppResult all(FakeThings& svc, std::vector<std::string> extra = {"-l", "2"}) {
    std::vector<std::string> args{"things", "get", "all", "T", "--all", "-m", svc.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_app(args);
}

TEST(ListingAll, AListingThatGrowsWhileReadShowsEachEntryOnceAndSaysSo) {
    FakeThings svc(5);
    svc.before = [](int request, std::vector<std::string>& ids) -> std::optional<Reply> {
        if (request == 2) ids.insert(ids.begin(), "new"); // t1 moves to offset 2: it comes twice
        return std::nullopt;
    };
    auto r = all(svc);
    EXPECT_EQ(r.out, document(things(0, 5)));
    EXPECT_EQ(r.err,
              "warning: the listing changed while it was read: its total went from 5 to 6; 1 entry came "
              "twice and is shown once\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ListingAll, AListingThatShrinksWhileReadIsFinishedAsItStands) {
    FakeThings svc(5);
    svc.before = [](int request, std::vector<std::string>& ids) -> std::optional<Reply> {
        if (request == 2) ids.erase(ids.begin());
        return std::nullopt;
    };
    auto r = all(svc);
    EXPECT_EQ(r.out, document({"t0", "t1", "t3", "t4"}));
    EXPECT_EQ(r.err, "warning: the listing changed while it was read: its total went from 5 to 4\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ListingAll, APageThatComesBackShortBeforeTheTotalEndsTheListing) {
    FakeThings svc(3);
    svc.claimed_total = 10;
    auto r = all(svc);
    EXPECT_EQ(r.out, document(things(0, 3)));
    EXPECT_EQ(r.err, "warning: the listing changed while it was read: a page came back short at offset 3\n");
}

TEST(ListingAll, AServiceThatIgnoresTheOffsetIsNotReadForever) {
    FakeThings svc(0);
    svc.before = [](int, std::vector<std::string>&) -> std::optional<Reply> {
        return json_reply(200, R"({"total":1000000000,"things":[{"id":"t0","name":"nt0"}]})");
    };
    auto r = run_app({"things", "get", "all", "T", "--all", "-l", "1", "-m", svc.url()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, document(things(0, 1)));
    EXPECT_EQ(r.err,
              "warning: the listing changed while it was read: pages held only entries already shown, so "
              "the reading stopped at offset 4; 3 entries came twice and are shown once\n");
    EXPECT_EQ(svc.server().requests().size(), 4u);
}

TEST(ListingAll, AFailedPagePrintsItsErrorAndNoPartOfTheDocument) {
    FakeThings svc(7);
    svc.before = [](int request, std::vector<std::string>&) -> std::optional<Reply> {
        if (request == 3) return json_reply(500, R"({"error":"disk on fire"})");
        return std::nullopt;
    };
    auto r = all(svc);
    EXPECT_EQ(r.out, "\nfailed to fetch entity : 500 Internal Server Error\n\n");
    EXPECT_EQ(r.err, "service: disk on fire\n");
    EXPECT_EQ(r.exit_code, 1);
}

// A service whose total stays ahead of the reading (it grows by three things a page, two read a
// page) is read to a page past the total it first gave, and what was read is printed.
TEST(ListingAll, AListingThatKeepsGrowingStopsAPagePastItsFirstTotal) {
    FakeThings svc(5);
    int next = 5;
    svc.before = [&](int, std::vector<std::string>& ids) -> std::optional<Reply> {
        for (int k = 0; k < 3; ++k)
            ids.push_back("t" + std::to_string(next++));
        return std::nullopt;
    };
    auto r = all(svc);
    EXPECT_EQ(r.out, document(things(0, 10)));
    EXPECT_EQ(r.err, "warning: the listing changed while it was read: its total went from 8 to 20; it kept "
                     "growing, so the reading stopped after 10 entries, a page past its first total of 8\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(svc.server().requests().size(), 5u);
}

// --all in each format over three pages: the lines of ndjson, tsv and csv are written page by page,
// so a failure on the third page leaves the two pages before it, whole, and its error on standard
// error; json and table print nothing of a listing that failed.
struct FormatAllCase {
    std::string format;
    std::string out;     // of five things, two a page
    std::string partial; // when the third page fails
};

void PrintTo(const FormatAllCase& c, std::ostream* os) {
    *os << c.format;
}

const std::vector<FormatAllCase> kFormatAll = {
    {"json", document(things(0, 5)), ""},
    {"ndjson",
     "{\"id\":\"t0\",\"name\":\"nt0\"}\n{\"id\":\"t1\",\"name\":\"nt1\"}\n{\"id\":\"t2\",\"name\":\"nt2\"}\n"
     "{\"id\":\"t3\",\"name\":\"nt3\"}\n{\"id\":\"t4\",\"name\":\"nt4\"}\n",
     "{\"id\":\"t0\",\"name\":\"nt0\"}\n{\"id\":\"t1\",\"name\":\"nt1\"}\n{\"id\":\"t2\",\"name\":\"nt2\"}\n"
     "{\"id\":\"t3\",\"name\":\"nt3\"}\n"},
    {"tsv", "id\tname\nt0\tnt0\nt1\tnt1\nt2\tnt2\nt3\tnt3\nt4\tnt4\n",
     "id\tname\nt0\tnt0\nt1\tnt1\nt2\tnt2\nt3\tnt3\n"},
    {"csv", "id,name\r\nt0,nt0\r\nt1,nt1\r\nt2,nt2\r\nt3,nt3\r\nt4,nt4\r\n",
     "id,name\r\nt0,nt0\r\nt1,nt1\r\nt2,nt2\r\nt3,nt3\r\n"},
    {"table", "ID  NAME\nt0  nt0\nt1  nt1\nt2  nt2\nt3  nt3\nt4  nt4\n", ""},
    {"yaml",
     "limit: 5\noffset: 0\nthings:\n  - id: t0\n    name: nt0\n  - id: t1\n    name: nt1\n  - id: t2\n"
     "    name: nt2\n  - id: t3\n    name: nt3\n  - id: t4\n    name: nt4\ntotal: 5\n",
     ""},
};

class ListingAllFormat : public testing::TestWithParam<FormatAllCase> {};

TEST_P(ListingAllFormat, EveryPage) {
    FakeThings svc(5);
    auto r = all(svc, {"-l", "2", "-F", GetParam().format});
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_P(ListingAllFormat, AFailureOnTheThirdPage) {
    FakeThings svc(7);
    svc.before = [](int request, std::vector<std::string>&) -> std::optional<Reply> {
        if (request == 3) return json_reply(500, R"({"error":"disk on fire"})");
        return std::nullopt;
    };
    auto r = all(svc, {"-l", "2", "-F", GetParam().format});
    EXPECT_EQ(r.out, GetParam().partial);
    EXPECT_EQ(r.err, "failed to fetch entity : 500 Internal Server Error\nservice: disk on fire\n");
    EXPECT_EQ(r.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(ListingAll, ListingAllFormat, testing::ValuesIn(kFormatAll),
                         [](const auto& info) { return info.param.format; });

// Every format of the table prints a listing read page by page (its printer's run of records) as it
// prints the one page that holds the whole listing (its printer's document), whose counters are
// those --all gives: a format added to the table is held to it without a case of its own.
TEST(ListingAll, EveryFormatPrintsTheListingAsItsOnePage) {
    FakeThings svc(5);
    const std::vector<std::vector<std::string>> options = {{}, {"--fields", "name,id"}, {"--no-headers"}};
    for (const cli::FormatRow& f : cli::formats())
        for (const auto& extra : options) {
            SCOPED_TRACE(std::string(f.name) + (extra.empty() ? "" : " " + extra[0]));
            std::vector<std::string> paged{"-l", "2", "-F", std::string(f.name)};
            paged.insert(paged.end(), extra.begin(), extra.end());
            std::vector<std::string> page{"things",  "get", "all", "T",  "-m",
                                          svc.url(), "-l",  "5",   "-F", std::string(f.name)};
            page.insert(page.end(), extra.begin(), extra.end());
            const auto r = all(svc, paged), one = run_app(page);
            EXPECT_EQ(one.exit_code, 0);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, one.out);
        }
}

// json with chosen members keeps them in the order chosen, from the spool as from one page.
TEST(ListingAll, ChosenMembersInTheirOrder) {
    FakeThings svc(3);
    auto r = all(svc, {"-l", "2", "-F", "json", "--fields", "name,id"});
    EXPECT_EQ(r.out,
              "\n{\n  \"limit\": 3,\n  \"offset\": 0,\n  \"things\": [\n"
              "    {\n      \"name\": \"nt0\",\n      \"id\": \"t0\"\n    },\n"
              "    {\n      \"name\": \"nt1\",\n      \"id\": \"t1\"\n    },\n"
              "    {\n      \"name\": \"nt2\",\n      \"id\": \"t2\"\n    }\n  ],\n  \"total\": 3\n}\n\n");
    EXPECT_EQ(r.exit_code, 0);
}

// A clock that moves on a second each time it is read.
class SecondsClock final : public cli::Clock {
  public:
    time_point now() override { return at_ += std::chrono::seconds(1); }
    void sleep_for(duration d) override { at_ += d; }

  private:
    time_point at_{};
};

// On a terminal a listing that runs over a second shows how far it is, in place, and erases the
// line before the listing; piped (or within its first second), nothing.
TEST(ListingAll, ProgressShowsOnATerminalOnly) {
    FakeThings svc(5);
    SecondsClock clock;
    auto shown = run_app({"things", "get", "all", "T", "--all", "-l", "2", "-F", "tsv", "-m", svc.url()},
                         realSDK(), {.clock = &clock, .err_terminal = true});
    EXPECT_EQ(shown.out, "id\tname\nt0\tnt0\nt1\tnt1\nt2\tnt2\nt3\tnt3\nt4\tnt4\n");
    EXPECT_EQ(shown.err, "\rfetched 2 of 5 things\x1b[K\r\x1b[K\rfetched 4 of 5 things\x1b[K\r\x1b[K"
                         "\rfetched 5 of 5 things\x1b[K\r\x1b[K");
    EXPECT_EQ(shown.exit_code, 0);

    auto piped = run_app({"things", "get", "all", "T", "--all", "-l", "2", "-m", svc.url()}, realSDK(),
                         {.clock = &clock});
    EXPECT_EQ(piped.err, "");
}

TEST(ListingAll, TheOtherListingsPageTheirOwnEndpoints) {
    FakeThings svc(3);
    auto by_channel = run_app({"channels", "connections", "C", "T", "--all", "-l", "2", "-m", svc.url()});
    EXPECT_EQ(by_channel.out, document(things(0, 3)));
    EXPECT_EQ(svc.server().requests().at(1).target, "/channels/C/things?offset=2&limit=2");

    RecordingServer reader;
    reader.otherwise(json_reply(200, R"({"total":0,"offset":0,"limit":2})"));
    auto none = run_app({"messages", "read", "c1.room", "k", "--all", "-l", "2"},
                        realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }));
    // A page of messages leaves an empty list out.
    EXPECT_EQ(none.out, "\n{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"total\": 0\n}\n\n");
    EXPECT_EQ(reader.only_request().target, "/channels/c1/messages?subtopic=room&offset=0&limit=2");
}

// The entries wait in TMPDIR: where it cannot hold them, the error says so and nothing is sent.
TEST(ListingAll, ATemporaryDirectoryThatCannotBeUsedIsAnErrorBeforeAnythingIsSent) {
    FakeThings svc(1);
    auto r = run_cli({"things", "get", "all", "T", "--all", "-m", svc.url()},
                     {.env = {{"TMPDIR", "/nonexistent-quorvane-dir"}}});
    EXPECT_EQ(r.out,
              "\ncannot keep the listing in a temporary file in /nonexistent-quorvane-dir: No such file or "
              "directory\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(svc.server().requests().empty());
}

TEST(ListingAll, OneThingByItsIdentifierIsNoListing) {
    FakeThings svc(1);
    auto r = run_app({"things", "get", "t0", "T", "--all", "-m", svc.url()});
    EXPECT_EQ(r.out, "\n--all lists every page: use it with \"get all\"\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(svc.server().requests().empty());
}

TEST(ListingAll, HelpShowsTheOption) {
    for (const auto& words : std::vector<std::vector<std::string>>{{"things", "get"},
                                                                   {"things", "connections"},
                                                                   {"channels", "get"},
                                                                   {"channels", "connections"},
                                                                   {"messages", "read"}}) {
        std::vector<std::string> args = words;
        args.push_back("--help");
        auto r = run_app(args);
        EXPECT_NE(
            r.out.find(
                "Flags:\n      --all    fetch every page and print them as one\n  -h, --help   help for "),
            std::string::npos)
            << r.out;
    }
}

// The development platform with 2,345 things, listed through its page cap of 1000.
TEST(ListingAll, ThousandsOfThingsFromTheDevelopmentPlatformComeOnceEachInOneDocument) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    auto sdk = sdk::NewSDK(dev.config());
    ASSERT_FALSE(sdk->CreateUser({.Email = "all@example.com", .Password = "password1"}));
    auto token = sdk->CreateToken({.Email = "all@example.com", .Password = "password1"});
    ASSERT_TRUE(token);
    std::vector<sdk::Thing> batch(2345);
    for (std::size_t i = 0; i < batch.size(); ++i)
        batch[i].Name = "thing-" + std::to_string(i);
    ASSERT_TRUE(sdk->CreateThings(batch, *token));
    auto r = run_cli({"things", "get", "all", *token, "--all", "-l", "1000"},
                     {.env = {{"QUORVANE_URL", dev.url()}}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out.substr(0, 200);
    const auto& o = doc->as_object();
    EXPECT_EQ(o.at("limit").to_number<std::uint64_t>(), 2345u);
    EXPECT_EQ(o.at("total").to_number<std::uint64_t>(), 2345u);
    std::set<std::string> ids;
    for (const auto& t : o.at("things").as_array())
        ids.insert(std::string(t.at("id").as_string()));
    EXPECT_EQ(ids.size(), 2345u);
    EXPECT_EQ(o.at("things").as_array().size(), 2345u);
}

} // namespace
} // namespace qv::test
