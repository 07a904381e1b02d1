// The development platform's services, driven through its router without sockets.
#include "devserver/platform.h"
#include "qv/version.h"
#include "tests/support/app.h"

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qv::devserver {
namespace {

namespace fs = std::filesystem;

// Sends requests straight to a Platform: a Req becomes a Call, Platform::handle gets it together
// with the listener it arrives on, and the Reply's status, headers and JSON body are checked.
// PlatformTest opens a new platform before each test, and its helpers build on one another: user
// yields the token that create, key_of and connect take, and key_of yields the key that publishing
// and reading take. The Listings, Senml and Requests suites run tables of rows through one body
// each. Requests also checks after each refusal that the records stand as before.
struct Req {
    // Tests fill these by position: method, path, body, credential, then query and content type,
    // which may be left out. The first four are all strings, so changing their order would still
    // compile and send the wrong values.
    std::string method, path, body, auth;
    std::map<std::string, std::string> query = {};
    std::string content_type = "application/json";
};

class PlatformTest : public ::testing::Test {
  protected:
    // Runs before each test, so that none sees records another one made.
    void SetUp() override { reopen({}); }

    // Replaces the platform as a restart would. Earlier users, tokens and records come back when
    // both calls name the same data file, which is what StateSurvivesARestartThroughTheDataFile
    // relies on.
    void reopen(std::string data_file, std::chrono::seconds token_lifetime = std::chrono::hours(24)) {
        // The old platform goes first, so that two of them never have the same data file open at
        // once.
        platform_.reset();
        // The cost of PBKDF2 grows with its iterations. Nearly every test registers a user and
        // logs in, so 1000 keeps the whole run short.
        auto p = Platform::open(
            {.data_file = std::move(data_file), .pbkdf2_iterations = 1000, .token_lifetime = token_lifetime});
        // When this fails during SetUp, gtest skips the test body, which would otherwise use an
        // empty platform_.
        ASSERT_TRUE(p) << p.error().text();
        platform_ = std::move(*p);
    }

    // The requests of all tests pass through here. No HTTP is parsed on the way, so the path
    // reaches the router still percent-encoded, just as the segment tests need it.
    Reply send(Listener l, const Req& r) {
        Call c{.method = r.method,
               .path = r.path,
               .query = r.query,
               .authorization = r.auth,
               .content_type = r.content_type,
               .body = r.body};
        return platform_->handle(l, c);
    }
    Reply base(const Req& r) { return send(Listener::Base, r); }
    // Parses again on each call and returns a temporary; text that is not JSON throws, which fails
    // the test. To keep a reference to a member, or to loop over one, store the value in a
    // variable first, as the listing test does with page.
    static json::value body(const Reply& r) { return json::parse(r.body); }
    static std::string header(const Reply& r, std::string_view name) {
        // Takes the first header whose name is equal, letter case included; without one the result
        // is an empty string.
        for (const auto& [k, v] : r.headers)
            if (k == name) return v;
        return {};
    }

    // Registers a user and returns a token.
    std::string user(const std::string& email) {
        // One JSON body serves for both registering and logging in. Tests that log in again or
        // change the password count on pw123456.
        const std::string creds = R"({"email":")" + email + R"(","password":"pw123456"})";
        // The ASSERT macros work only in functions that return void, so the helpers that return a
        // value use EXPECT and carry on.
        EXPECT_EQ(base({"POST", "/users", creds}).status, 201);
        Reply t = base({"POST", "/tokens", creds});
        EXPECT_EQ(t.status, 201);
        return std::string(body(t).at("token").as_string());
    }
    // Creates a thing or channel and returns its identifier from the Location header.
    std::string create(const std::string& token, const std::string& kind, const std::string& json_body) {
        Reply r = base({"POST", "/" + kind, json_body, token});
        EXPECT_EQ(r.status, 201) << r.body;
        // Location reads /things/ID, so for things the identifier starts after 6 + 2 = 8
        // characters: the word and the slash on either side of it. An absent header gives an empty
        // string, on which substr throws and ends the test.
        return header(r, "Location").substr(kind.size() + 2);
    }
    // The key is read from the owner's view of the thing. The token has to be the owner's, since
    // another user gets a 404 without a key.
    std::string key_of(const std::string& token, const std::string& thing) {
        return std::string(body(base({"GET", "/things/" + thing, "", token})).at("key").as_string());
    }
    void connect(const std::string& token, const std::string& ch, const std::string& th) {
        // Both identifiers have to belong to the token's user; the rows in kAnotherUsers show a
        // 404 otherwise.
        Reply r = base({"POST", "/connect",
                        R"({"channel_ids":[")" + ch + R"("],"thing_ids":[")" + th + R"("]})", token});
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // Replaced by reopen, and directly by PrefixesAreOptional, as reopen takes no prefixes.
    std::unique_ptr<Platform> platform_;
};

TEST_F(PlatformTest, UsersRegisterTokensAndPasswords) {
    std::string t = user("ann@example.com");
    EXPECT_EQ(base({"POST", "/users", R"({"email":"ANN@example.com","password":"x"})"}).status, 409);
    EXPECT_EQ(base({"POST", "/users", R"({"email":"no-at-sign","password":"x"})"}).status, 400);
    EXPECT_EQ(base({"POST", "/users", R"({"email":"b@example.com"})"}).status, 400);
    // A wrong password and an unknown address get the same 401, so the status does not tell which
    // addresses are registered.
    EXPECT_EQ(base({"POST", "/tokens", R"({"email":"ann@example.com","password":"wrong"})"}).status, 401);
    EXPECT_EQ(base({"POST", "/tokens", R"({"email":"nobody@example.com","password":"pw123456"})"}).status,
              401);

    Reply me = base({"GET", "/users", "", t});
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(body(me).at("email"), "ann@example.com");
    // The password begins with pw, so its clear text anywhere in the reply would be found.
    EXPECT_EQ(me.body.find("pw"), std::string::npos) << "no password or hash in " << me.body;
    EXPECT_EQ(base({"GET", "/users", "", ""}).status, 401);
    EXPECT_EQ(base({"GET", "/users", "", "not-a-token"}).status, 401);

    EXPECT_EQ(base({"PUT", "/users", R"({"metadata":{"role":"dev"}})", t}).status, 200);
    EXPECT_EQ(body(base({"GET", "/users", "", t})).at("metadata").at("role"), "dev");

    // A wrong old password is a 403 and not a 401, because the token itself was accepted. The
    // change that follows still has to name the first password, which shows that the refused one
    // had no effect.
    EXPECT_EQ(base({"PATCH", "/password", R"({"old_password":"bad","password":"new-pw"})", t}).status, 403);
    EXPECT_EQ(base({"PATCH", "/password", R"({"old_password":"pw123456","password":"new-pw"})", t}).status,
              201);
    // The old password stops working at once and the new one takes its place.
    EXPECT_EQ(base({"POST", "/tokens", R"({"email":"ann@example.com","password":"pw123456"})"}).status, 401);
    EXPECT_EQ(base({"POST", "/tokens", R"({"email":"ann@example.com","password":"new-pw"})"}).status, 201);
}

// A token ends with its lifetime, and a new password ends every other token of the user (the one
// that changed it stays); other users' tokens are untouched.
TEST_F(PlatformTest, TokensExpireAndEndWithAPasswordChange) {
    const std::string creds = R"({"email":"ann@example.com","password":"pw123456"})";
    const std::string first = user("ann@example.com");
    // A second login gives ann two live tokens. The change is made with the second, so the first
    // is the one that has to end.
    const std::string second = std::string(body(base({"POST", "/tokens", creds})).at("token").as_string());
    const std::string other = user("bob@example.com");
    EXPECT_EQ(
        base({"PATCH", "/password", R"({"old_password":"pw123456","password":"new-pw"})", second}).status,
        201);
    Reply ended = base({"GET", "/users", "", first});
    EXPECT_EQ(ended.status, 401);
    EXPECT_EQ(base({"GET", "/users", "", second}).status, 200);
    EXPECT_EQ(base({"GET", "/users", "", other}).status, 200);

    // The new platform knows none of the users above; from here on just the lifetime of one second
    // matters.
    reopen({}, std::chrono::seconds(1));
    const std::string brief = user("cat@example.com");
    EXPECT_EQ(base({"GET", "/users", "", brief}).status, 200);
    // Waits 100 ms longer than the lifetime. The check before it has to run within the first
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Reply expired = base({"GET", "/users", "", brief});
    EXPECT_EQ(expired.status, 401);
    // The text tells an expired token from other reasons for a 401.
    EXPECT_EQ(body(expired).at("error"), "token expired");
}

// A listing of the things "Lamp0", "lamp1", "door", "lamp3" (made in that order by one bulk request):
// its query, the status, and on 200 the names listed and the total.
struct ListingCase {
    const char* name;
    // An empty map sends no query at all, which lists with the defaults.
    std::map<std::string, std::string> query;
    int status;
    std::vector<std::string> names;
    // Counts the matches on all pages: offset 1 with limit 2 lists two names out of a total of 4.
    std::uint64_t total;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

// The name filter looks for a part of the name in any letter case: LAMP finds Lamp0, lamp1 and
// lamp3 but not door, and an empty name filters nothing. An offset past the end is an empty page
// with status 200, while a limit of 0 or an offset that is no number is refused.
const std::vector<ListingCase> kListings = {
    {"all in creation order", {}, 200, {"Lamp0", "lamp1", "door", "lamp3"}, 4},
    {"a page", {{"offset", "1"}, {"limit", "2"}, {"name", ""}}, 200, {"lamp1", "door"}, 4},
    {"names holding a text in any case", {{"name", "LAMP"}}, 200, {"Lamp0", "lamp1", "lamp3"}, 3},
    {"past the end", {{"offset", "9"}}, 200, {}, 4},
    {"limit zero", {{"limit", "0"}}, 400, {}, 0},
    {"offset not a number", {{"offset", "x"}}, 400, {}, 0},
};

// WithParamInterface adds just the parameter. PlatformTest already derives from testing::Test, and
// TestWithParam would bring in that base a second time.
class Listings : public PlatformTest, public testing::WithParamInterface<ListingCase> {};

TEST_P(Listings, PageAndFilterInCreationOrder) {
    std::string t = user("a@example.com");
    Reply bulk = base({"POST", "/things/bulk",
                       R"([{"name":"Lamp0"},{"name":"lamp1"},{"name":"door"},{"name":"lamp3"}])", t});
    ASSERT_EQ(bulk.status, 201);
    // Kept in a variable because made refers into it.
    const json::value bulk_body = body(bulk);
    const auto& made = bulk_body.at("things").as_array();
    ASSERT_EQ(made.size(), 4u);
    // Index 2 is the third element sent. Together with the names listed below, this fixes creation
    // order as the order within the request.
    EXPECT_EQ(made[2].at("name"), "door") << "bulk keeps the order sent";

    const ListingCase& c = GetParam();
    Reply r = base({"GET", "/things", "", t, c.query});
    ASSERT_EQ(r.status, c.status) << r.body;
    // A refused listing has no page to look at.
    if (c.status != 200) return;
    const json::value page = body(r);
    std::vector<std::string> names;
    for (const auto& e : page.at("things").as_array())
        names.emplace_back(e.at("name").as_string());
    EXPECT_EQ(names, c.names);
    // Boost.JSON reads a small number such as 4 as a signed integer, on which as_uint64 would
    // throw; to_number converts it and checks the range.
    EXPECT_EQ(page.at("total").to_number<std::uint64_t>(), c.total);
}

INSTANTIATE_TEST_SUITE_P(PlatformTest, Listings, testing::ValuesIn(kListings), [](const auto& info) {
    return test::rowName(kListings, info.index, [](const ListingCase& c) { return c.name; });
});

TEST_F(PlatformTest, KeysAreUniqueAndBulkIsAllOrNothing) {
    std::string t = user("a@example.com");
    create(t, "things", R"({"name":"a","key":"k1"})");
    // The same user already has a thing with the key k1.
    EXPECT_EQ(base({"POST", "/things", R"({"key":"k1"})", t}).status, 409);
    // Here the clash lies within the request: k2 appears twice and no stored thing has it. The
    // first element would be fine by itself, so the total of 1 on the next line shows that it was
    // not kept either.
    EXPECT_EQ(base({"POST", "/things/bulk", R"([{"name":"x"},{"key":"k2"},{"key":"k2"}])", t}).status, 409);
    EXPECT_EQ(body(base({"GET", "/things", "", t})).at("total"), 1);
    // An empty list is a valid request that creates nothing, not an error.
    EXPECT_EQ(base({"POST", "/things/bulk", "[]", t}).status, 201);
}

TEST_F(PlatformTest, ConnectionsConnectEveryThingToEveryChannel) {
    std::string t = user("a@example.com");
    // Things and channels need no fields at all: an empty object is enough to create one.
    std::string t1 = create(t, "things", "{}"), t2 = create(t, "things", "{}");
    std::string c1 = create(t, "channels", "{}"), c2 = create(t, "channels", "{}");
    const std::string both =
        R"({"channel_ids":[")" + c1 + R"(",")" + c2 + R"("],"thing_ids":[")" + t1 + R"(",")" + t2 + R"("]})";
    // c1 and t1 exist and just nope is unknown. All identifiers have to be checked before the
    // first connection is stored, or c1 would already hold t1 in the check that follows.
    EXPECT_EQ(base({"POST", "/connect",
                    R"({"channel_ids":[")" + c1 + R"(","nope"],"thing_ids":[")" + t1 + R"("]})", t})
                  .status,
              404);
    EXPECT_EQ(body(base({"GET", "/channels/" + c1 + "/things", "", t})).at("total"), 0)
        << "a refused connect changes nothing";
    // Null lists are malformed input and get a 400, unlike a well-formed list with an unknown
    // identifier, which gets a 404.
    EXPECT_EQ(base({"POST", "/connect", R"({"channel_ids":null,"thing_ids":null})", t}).status, 400);
    EXPECT_EQ(base({"POST", "/connect", both, t}).status, 200);
    // Two channels and two things make four connections, so c2 holds both things.
    EXPECT_EQ(body(base({"GET", "/channels/" + c2 + "/things", "", t})).at("total"), 2);
    // t1 is in two channels, so a single entry shows that limit applies to connection listings
    // too.
    EXPECT_EQ(body(base({"GET", "/things/" + t1 + "/channels", "", t, {{"limit", "1"}}}))
                  .at("channels")
                  .as_array()
                  .size(),
              1u);
    EXPECT_EQ(base({"DELETE", "/channels/" + c1 + "/things/" + t1, "", t}).status, 204);
    // The connection is gone after the first delete, so repeating it is a 404 and not another 204.
    EXPECT_EQ(base({"DELETE", "/channels/" + c1 + "/things/" + t1, "", t}).status, 404);
    // t1 is still in c2: the delete removed one pair, not all connections of the thing.
    EXPECT_EQ(body(base({"GET", "/things/" + t1 + "/channels", "", t})).at("total"), 1);
    EXPECT_EQ(base({"DELETE", "/things/" + t2, "", t}).status, 204);
    // c2 held t1 and t2; t2's connection went with the thing, which leaves one.
    EXPECT_EQ(body(base({"GET", "/channels/" + c2 + "/things", "", t})).at("total"), 1)
        << "deleting drops connections";
}

// A SenML pack and what it normalises to: the records, or the error text of a 400 (nullptr: any).
struct SenmlCase {
    const char* name;
    const char* pack;
    // Its first character picks the kind of check: a text starting with [ is the expected records,
    // any other is the expected error. An error text that began with a bracket would thus be taken
    // for records.
    const char* want;
};

void PrintTo(const SenmlCase& c, std::ostream* os) {
    *os << c.name;
}

// In the first row the base values are added to each record: time 1.6e9 + 2 = 1600000002 and value
// 10 + 1.5 = 11.5, then 10 + 3 = 13 for h, which has a unit of its own and keeps the base time. In
// the second row times count from the 1.7e9 passed in: -10 gives 1699999990, and a record without
// a time gets 1.7e9 itself. The sum is 1 + 2 = 3.
const std::vector<SenmlCase> kSenml = {
    {"base fields resolved",
     R"([{"bn":"dev:","bt":1.6e9,"bu":"C","bv":10,"n":"t","v":1.5,"t":2},{"n":"h","u":"%","v":3}])",
     R"([{"name":"dev:t","unit":"C","time":1.600000002E9,"value":1.15E1},{"name":"dev:h","unit":"%","time":1.6E9,"value":1.3E1}])"},
    {"every kind of value and relative times",
     R"([{"n":"a","vs":"on"},{"n":"b","vb":false,"t":-10},{"n":"c","vd":"AQ"},{"n":"d","s":2,"bs":1}])",
     R"([{"name":"a","time":1.7E9,"string_value":"on"},{"name":"b","time":1.69999999E9,"bool_value":false},{"name":"c","time":1.7E9,"data_value":"AQ"},{"name":"d","time":1.7E9,"sum":3E0}])"},
    {"no value", R"([{"n":"x"}])", "no value or sum field found"},
    {"two values", R"([{"n":"x","v":1,"vs":"a"}])", "more than one value in the record"},
    {"no name", R"([{"v":1}])", "empty name"},
    {"bad name", R"([{"n":"bad name","v":1}])", "invalid char"},
    {"version change", R"([{"bver":10,"n":"a","v":1},{"bver":11,"n":"b","v":1}])", "version change"},
    {"value of the wrong type", R"([{"n":"a","v":"1"}])", "SenML field v has the wrong type"},
    {"unknown mandatory field", R"([{"n":"a","v":1,"x_":1}])", "unsupported mandatory SenML field x_"},
    {"not an array", R"({"n":"a","v":1})", "a SenML pack must be a JSON array"},
    {"no records", R"([])", "the SenML pack holds no records"},
    {"not JSON", R"([{"n":)", nullptr},
};

class Senml : public testing::TestWithParam<SenmlCase> {};

TEST_P(Senml, NormalisesPacks) {
    const SenmlCase& c = GetParam();
    // The second argument is the current time for records with a relative time or none. A fixed
    // number makes the results repeatable.
    auto got = normalize_senml(c.pack, 1.7e9);
    if (c.want != nullptr && c.want[0] == '[') {
        ASSERT_TRUE(got) << got.error().body;
        json::array a(got->begin(), got->end());
        // Compares the serialised text, so the order of the fields and Boost.JSON's way of writing
        // doubles, such as 1.15E1 for 11.5, are part of what is expected.
        EXPECT_EQ(json::serialize(a), c.want);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, 400);
        // With nullptr just the refusal and its status are checked, as for the pack that breaks
        // off in the middle.
        if (c.want != nullptr) {
            EXPECT_EQ(json::parse(got.error().body).at("error"), c.want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SenmlTest, Senml, testing::ValuesIn(kSenml), [](const auto& info) {
    return test::rowName(kSenml, info.index, [](const SenmlCase& c) { return c.name; });
});

TEST_F(PlatformTest, PublishNeedsAConnectedThingAndSenml) {
    std::string t = user("a@example.com");
    // Both things belong to the same user, but on alone gets connected to the channel. That makes
    // the connection the one difference between their keys.
    std::string on = create(t, "things", "{}"), off = create(t, "things", "{}"),
                ch = create(t, "channels", "{}");
    connect(t, ch, on);
    const std::string pack = R"([{"n":"temp","v":21.5}])";
    // The two publishes that the table of publishes accepts.
    ASSERT_EQ(base({"POST",
                    "/http/channels/" + ch + "/messages",
                    pack,
                    key_of(t, on),
                    {},
                    "application/senml+json; charset=utf-8"})
                  .status,
              202);
    // The same publish without the /http prefix. What follows messages/ in the path becomes the
    // subtopic, here room/1.
    ASSERT_EQ(base({"POST",
                    "/channels/" + ch + "/messages/room/1",
                    pack,
                    key_of(t, on),
                    {},
                    "application/senml+json"})
                  .status,
              202);
    // Messages are read on another listener, with the key of a connected thing where the other
    // services take a user's token.
    Reply all = send(Listener::Reader, {"GET", "/channels/" + ch + "/messages", "", key_of(t, on)});
    ASSERT_EQ(all.status, 200);
    // Both publishes are counted: without a subtopic in the query, messages with one and without
    // one are listed.
    EXPECT_EQ(body(all).at("total"), 2);
    const json::value all_body = body(all);
    const auto& m = all_body.at("messages").as_array().at(0).as_object();
    // The sender gives just its key; the platform looks up the thing and records its identifier as
    // the publisher.
    EXPECT_EQ(m.at("publisher"), json::value(on));
    EXPECT_EQ(m.at("protocol"), "http");
    EXPECT_EQ(m.at("channel"), json::value(ch));
    Reply sub = send(Listener::Reader,
                     {"GET", "/channels/" + ch + "/messages", "", key_of(t, on), {{"subtopic", "room/1"}}});
    EXPECT_EQ(body(sub).at("total"), 1);
    EXPECT_EQ(body(sub).at("messages").at(0).at("subtopic"), "room/1");
    // An empty subtopic asks for the messages published without one.
    Reply none = send(Listener::Reader,
                      {"GET", "/channels/" + ch + "/messages", "", key_of(t, on), {{"subtopic", ""}}});
    EXPECT_EQ(body(none).at("total"), 1);
    ASSERT_EQ(body(none).at("messages").as_array().size(), 1u);
    // A message published without a subtopic has no such field, not an empty one.
    EXPECT_FALSE(body(none).at("messages").at(0).as_object().contains("subtopic"));
    // The key of off is known but its thing is not in the channel, hence 403; a missing key is a
    // 401.
    EXPECT_EQ(send(Listener::Reader, {"GET", "/channels/" + ch + "/messages", "", key_of(t, off)}).status,
              403);
    EXPECT_EQ(send(Listener::Reader, {"GET", "/channels/" + ch + "/messages", "", ""}).status, 401);
}

TEST_F(PlatformTest, ReaderPagesWithItsOwnDefault) {
    std::string t = user("a@example.com");
    std::string th = create(t, "things", "{}"), ch = create(t, "channels", "{}");
    connect(t, ch, th);
    std::string pack = "[";
    // Makes twelve records, v0 to v11, each one second later than the one before, so v11 is the
    // newest. std::to_string writes the double in fixed notation, as in 1600000003.000000, so the
    // seconds are not rounded away.
    for (int i = 0; i < 12; ++i)
        pack += std::string(i ? "," : "") + R"({"n":"v)" + std::to_string(i) + R"(","v":1,"t":)" +
                std::to_string(1.6e9 + i) + "}";
    pack += "]";
    ASSERT_EQ(
        base(
            {"POST", "/http/channels/" + ch + "/messages", pack, key_of(t, th), {}, "application/senml+json"})
            .status,
        202);
    Reply first = send(Listener::Reader, {"GET", "/channels/" + ch + "/messages", "", key_of(t, th)});
    // Without a limit in the query the page holds 10 records. The reply states the limit it
    // applied, and total still counts all 12.
    EXPECT_EQ(body(first).at("limit"), 10);
    EXPECT_EQ(body(first).at("total"), 12);
    EXPECT_EQ(body(first).at("messages").as_array().size(), 10u);
    EXPECT_EQ(body(first).at("messages").at(0).at("name"), "v11") << "newest first";
    Reply rest = send(Listener::Reader,
                      {"GET", "/channels/" + ch + "/messages", "", key_of(t, th), {{"offset", "10"}}});
    // An offset of 10 leaves 12 - 10 = 2 records.
    EXPECT_EQ(body(rest).at("messages").as_array().size(), 2u);
    // The page is capped, and the refusal says where.
    const auto limited = [&](const char* limit) {
        return send(Listener::Reader,
                    {"GET", "/channels/" + ch + "/messages", "", key_of(t, th), {{"limit", limit}}});
    };
    // 1000 is the largest limit allowed and lists everything there is. One more is refused, not
    // quietly lowered to 1000.
    EXPECT_EQ(body(limited("1000")).at("messages").as_array().size(), 12u);
    Reply capped = limited("1001");
    EXPECT_EQ(capped.status, 400);
    EXPECT_EQ(body(capped).at("error"), "limit must be between 1 and 1000");
}

TEST_F(PlatformTest, BootstrapConfigsAndTheDevicesFetch) {
    std::string a = user("a@example.com"), b = user("b@example.com");
    // The key is given here and not generated, so that the device's fetch below can be compared
    // with it.
    std::string th = create(a, "things", R"({"key":"thing-key"})"),
                ch = create(a, "channels", R"({"name":"c"})");
    std::string theirs = create(b, "things", "{}");
    // CH is a mark that with_ch replaces by the channel's identifier. Left as it is, it names a
    // channel that does not exist, which the unknown channel check uses.
    auto cfg = [](const std::string& thing, const std::string& ext) {
        return R"({"external_id":")" + ext + R"(","external_key":"ek","quorvane_id":")" + thing +
               R"(","channels":["CH"],"content":"x"})";
    };
    // The text has to contain the mark: without it find returns npos and replace throws.
    auto with_ch = [&](std::string s) { return s.replace(s.find("CH"), 2, ch); };
    auto boot = [&](const Req& r) { return send(Listener::Bootstrap, r); };
    // The thing belongs to b, so for a it is not found, just like one that does not exist.
    EXPECT_EQ(boot({"POST", "/things/configs", with_ch(cfg(theirs, "e0")), a}).status, 404);
    // The body names no thing to configure, which makes it malformed.
    EXPECT_EQ(boot({"POST", "/things/configs", R"({"external_id":"e","external_key":"k"})", a}).status, 400);
    // Uses the same thing and external id as the request that succeeds next, so a refused
    // configuration must leave neither of them taken.
    EXPECT_EQ(boot({"POST", "/things/configs", cfg(th, "e1"), a}).status, 404) << "unknown channel";
    Reply added = boot({"POST", "/things/configs", with_ch(cfg(th, "e1")), a});
    ASSERT_EQ(added.status, 201) << added.body;
    // A configuration is addressed by the identifier of its thing, not by its external id.
    EXPECT_EQ(header(added, "Location"), "/things/configs/" + th);
    // The external id e2 is new, but the thing already has a configuration, and it can hold just
    // one.
    EXPECT_EQ(boot({"POST", "/things/configs", with_ch(cfg(th, "e2")), a}).status, 409);

    // What a device may get back: a wrong key and an unknown external id give the same 404, so the
    // status does not tell which ids exist. A missing key is a 401.
    struct Fetch {
        std::string ext, key;
        int status;
    } fetches[] = {{"e1", "ek", 200}, {"e1", "wrong", 404}, {"e9", "ek", 404}, {"e1", "", 401}};
    for (const auto& f : fetches) {
        Reply r = boot({"GET", "/things/bootstrap/" + f.ext, "", f.key});
        ASSERT_EQ(r.status, f.status) << f.ext << "/" << f.key;
        if (r.status != 200) continue;
        // The device shows its external key and receives the thing's key, with which it can then
        // publish.
        EXPECT_EQ(body(r).at("quorvane_key"), "thing-key");
        EXPECT_EQ(body(r).at("quorvane_channels").at(0).at("name"), "c");
    }
    // Another user's configuration is not found.
    EXPECT_EQ(boot({"GET", "/things/configs/" + th, "", b}).status, 404);
    // The update accepts a body that holds external_key but leaves the stored one alone; the view
    // below still shows ek.
    EXPECT_EQ(
        boot({"PUT", "/things/configs/" + th, R"({"name":"renamed","external_key":"ignored"})", a}).status,
        200);
    Reply viewed = boot({"GET", "/things/configs/" + th, "", a});
    EXPECT_EQ(body(viewed).at("name"), "renamed");
    EXPECT_EQ(body(viewed).at("external_key"), "ek");
    EXPECT_EQ(boot({"PUT", "/things/state/" + th, R"({"state":1})", a}).status, 200);
    // Nothing in this test calls /connect, so the one connection comes from setting the state to
    // 1.
    EXPECT_EQ(body(base({"GET", "/channels/" + ch + "/things", "", a})).at("total"), 1)
        << "activation connects";
    // A number that is no known state is refused.
    EXPECT_EQ(boot({"PUT", "/things/state/" + th, R"({"state":7})", a}).status, 400);
    EXPECT_EQ(boot({"DELETE", "/things/configs/" + th, "", a}).status, 204);
    // The right key no longer helps: with its configuration gone, the external id is unknown.
    EXPECT_EQ(boot({"GET", "/things/bootstrap/e1", "", "ek"}).status, 404);
}

TEST_F(PlatformTest, VersionIsTheProjects) {
    // Asked without a credential, as a client may need the version before it has a token.
    EXPECT_EQ(body(base({"GET", "/version"})).at("version").as_string(), qv::kVersion);
}

TEST_F(PlatformTest, StateSurvivesARestartThroughTheDataFile) {
    // The process id in the name keeps test processes that run at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("qv-devserver-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "state.json").string();
    // The file does not exist yet, and opening has to succeed all the same.
    reopen(file);
    std::string t = user("a@example.com");
    std::string th = create(t, "things", R"({"name":"kept","metadata":{"n":1}})"),
                ch = create(t, "channels", "{}");
    connect(t, ch, th);
    ASSERT_EQ(base({"POST",
                    "/http/channels/" + ch + "/messages",
                    R"([{"n":"x","v":1}])",
                    key_of(t, th),
                    {},
                    "application/senml+json"})
                  .status,
              202);
    struct stat st {};
    // The platform is still open at this point, so the state must have been written while it ran
    // and not just when it closes.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file carries credentials over a restart, so nobody but its owner may read or write it.
    // The mask drops the bits for the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may be left beside the data file once the requests are answered.
    EXPECT_FALSE(fs::exists(file + ".tmp"));

    // From here on everything comes from the file: the token, the thing with its metadata, its key
    // and connection, and the message.
    reopen(file);
    Reply got = base({"GET", "/things/" + th, "", t});
    ASSERT_EQ(got.status, 200) << "the token and the thing are kept";
    EXPECT_EQ(body(got).at("metadata").at("n"), 1);
    // The read succeeds only if the key and the connection were kept as well as the message.
    EXPECT_EQ(
        body(send(Listener::Reader, {"GET", "/channels/" + ch + "/messages", "", key_of(t, th)})).at("total"),
        1);

    // The temporary stream is closed at the end of this statement, so the broken text is in the
    // file before open reads it.
    std::ofstream(file) << "{broken";
    // A data file that does not parse is an error. Starting empty instead would let the next write
    // replace the user's state.
    EXPECT_FALSE(Platform::open({.data_file = file}));
    fs::remove_all(dir);
}

TEST_F(PlatformTest, SegmentsAreDecodedAfterTheSplit) {
    std::string t = user("a@example.com");
    std::string th = create(t, "things", "{}"), ch = create(t, "channels", "{}");
    connect(t, ch, th);
    // An encoded slash stays inside its identifier: this names the channel "CH/things/TH".
    EXPECT_EQ(base({"DELETE", "/channels/" + ch + "%2Fthings%2F" + th, "", t}).status, 404);
    // Decoding before the split would have turned the request into /channels/CH/things/TH, which
    // disconnects the two. The total shows that it did not.
    EXPECT_EQ(body(base({"GET", "/channels/" + ch + "/things", "", t})).at("total"), 1) << "still connected";
}

TEST_F(PlatformTest, LongIntegersAreKept) {
    std::string t = user("a@example.com");
    // A 1 and 400 zeros make 401 digits, far beyond the largest double of about 1.8e308. The same
    // size written as 1e400 is refused in kNumbersOutOfRange; an integer written out in digits is
    // kept.
    const std::string huge_int = "1" + std::string(400, '0');
    // Integers of any length, and underflow (which is 0 to a double), are kept as they were sent.
    const std::string kept =
        R"({"big":123456789012345678901234567890,"long":)" + huge_int + R"(,"tiny":1e-400})";
    std::string id = create(t, "things", R"({"name":"n","metadata":)" + kept + "}");
    // Looks for the exact text sent, so rounding, another number format or a changed order of the
    // fields would fail.
    EXPECT_EQ(base({"GET", "/things/" + id, "", t}).body.find(kept) != std::string::npos, true)
        << base({"GET", "/things/" + id, "", t}).body;
}

TEST_F(PlatformTest, PrefixesAreOptional) {
    // Repeats the steps of reopen, which has no parameter for prefixes.
    platform_.reset();
    // A prefix may have more than one segment, as api/v1 does.
    auto p = Platform::open({.prefixes = {.users = "api/v1", .things = "tp"}, .pbkdf2_iterations = 1000});
    ASSERT_TRUE(p);
    platform_ = std::move(*p);
    EXPECT_EQ(base({"POST", "/api/v1/users", R"({"email":"a@b.c","password":"p"})"}).status, 201);
    // The users service answers with its prefix on the line above and without it here.
    Reply tok = base({"POST", "/tokens", R"({"email":"a@b.c","password":"p"})"});
    ASSERT_EQ(tok.status, 201);
    std::string t(body(tok).at("token").as_string());
    EXPECT_EQ(base({"GET", "/tp/things", "", t}).status, 200);
    // The path starts with an empty segment, which the router has to pass over.
    EXPECT_EQ(base({"GET", "//things", "", t}).status, 200) << "a base URL ending in a slash";
    EXPECT_EQ(send(Listener::Bootstrap, {"GET", "/configs/x", "", t}).status, 404);
    // An unknown path would be a 404 too. The text shows that the request reached the
    // configurations without the prefix in its path.
    EXPECT_EQ(body(send(Listener::Bootstrap, {"GET", "/configs/x", "", t})).at("error"),
              "configuration not found");
}

// A request against the records of user a@example.com, who has a thing and a channel connected to each
// other and a second thing connected to nothing: its path and body may name the first two ({thing},
// {channel}); `as` says whose credential goes in Authorization. A refused request changes nothing:
// the owner still has the two things and the channel, which holds no message.
enum class As { Owner, Stranger, ThingKey, UnconnectedKey, Unknown, Nobody };

// One row of the tables below. The path and body may hold the marks, which the test fills in once
// the records exist.
struct RequestCase {
    const char* name;
    std::string method, path, body;
    As as;
    int status;
    // Rows that publish SenML have to name its type; one that leaves it out sends JSON and is
    // refused with 415.
    std::string content_type = "application/json";
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class Requests : public PlatformTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AreAnsweredWithTheirStatus) {
    const RequestCase& c = GetParam();
    // The stranger is registered for every row, even where the request is the owner's, because the
    // checks after a refusal look into the stranger's listing too.
    const std::string t = user("a@example.com"), stranger = user("b@example.com");
    const std::string th = create(t, "things", R"({"name":"t"})"),
                      ch = create(t, "channels", R"({"name":"c"})");
    connect(t, ch, th);
    // The second thing is created here and connected to nothing. It also brings the owner's total
    // to the 2 that is checked below.
    const std::string key = key_of(t, th), unconnected = key_of(t, create(t, "things", "{}"));
    // Replaces every mark and returns a text without marks unchanged. The search starts over after
    // each replacement, so it ends only because an identifier does not contain a mark itself.
    auto fill = [&](std::string text) {
        for (const auto& [mark, value] :
             {std::pair{std::string("{thing}"), th}, {std::string("{channel}"), ch}})
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), value);
        return text;
    };
    // Needs an entry for each value of As, since the lookup with at() throws for one that is
    // missing.
    const std::map<As, std::string> credential = {{As::Owner, t},           {As::Stranger, stranger},
                                                  {As::ThingKey, key},      {As::UnconnectedKey, unconnected},
                                                  {As::Unknown, "unknown"}, {As::Nobody, ""}};
    const std::string& auth = credential.at(c.as);
    // All rows go to the base listener, so requests to the reader or the bootstrap service cannot
    // be written as rows.
    Reply got = base({c.method, fill(c.path), fill(c.body), auth, {}, c.content_type});
    EXPECT_EQ(got.status, c.status) << got.body;
    // An accepted request may change the records, so they are compared only after a refusal.
    if (c.status >= 400) {
        EXPECT_TRUE(body(got).as_object().contains("error")) << got.body;
        EXPECT_EQ(base({"GET", "/things/" + th, "", t}).status, 200);
        EXPECT_EQ(body(base({"GET", "/things", "", t})).at("total"), 2) << "nothing was created";
        EXPECT_EQ(base({"GET", "/channels/" + ch, "", t}).status, 200);
        // Reading with the thing's key also shows that the connection still stands: without it the
        // reply would be a 403 that has no total.
        EXPECT_EQ(body(send(Listener::Reader, {"GET", "/channels/" + ch + "/messages", "", key})).at("total"),
                  0);
        // Catches a record that was made for the wrong user.
        EXPECT_EQ(body(base({"GET", "/things", "", stranger})).at("total"), 0);
    }
}

// Shared by the five suites below. The table has to be the one its suite gives to ValuesIn, or the
// names would belong to other rows.
std::string requests_name(const std::vector<RequestCase>& table, std::size_t index) {
    return test::rowName(table, index, [](const RequestCase& c) { return c.name; });
}

// Another user's records are not found, whatever the request.
const std::vector<RequestCase> kAnotherUsers = {
    {"get a thing", "GET", "/things/{thing}", "", As::Stranger, 404},
    {"update a thing", "PUT", "/things/{thing}", "{}", As::Stranger, 404},
    {"delete a thing", "DELETE", "/things/{thing}", "", As::Stranger, 404},
    {"get a channel", "GET", "/channels/{channel}", "", As::Stranger, 404},
    {"update a channel", "PUT", "/channels/{channel}", "{}", As::Stranger, 404},
    {"delete a channel", "DELETE", "/channels/{channel}", "", As::Stranger, 404},
    {"channels of a thing", "GET", "/things/{thing}/channels", "", As::Stranger, 404},
    {"things of a channel", "GET", "/channels/{channel}/things", "", As::Stranger, 404},
    {"disconnect", "DELETE", "/channels/{channel}/things/{thing}", "", As::Stranger, 404},
    {"connect", "POST", "/connect", R"({"channel_ids":["{channel}"],"thing_ids":["{thing}"]})", As::Stranger,
     404},
};

// The answer is 404 and not 403, so a stranger cannot tell an existing identifier from a made-up
// one.
INSTANTIATE_TEST_SUITE_P(AnotherUsersRecords, Requests, testing::ValuesIn(kAnotherUsers),
                         [](const auto& info) { return requests_name(kAnotherUsers, info.index); });

// Bodies that are not what the endpoint takes are refused with a JSON error; so are unknown paths and
// methods.
const std::vector<RequestCase> kBadInput = {
    {"user not JSON", "POST", "/users", "{", As::Owner, 400},
    {"token of an array", "POST", "/tokens", "[1]", As::Owner, 400},
    {"user update of null", "PUT", "/users", "null", As::Owner, 400},
    {"name a number", "POST", "/things", "{\"name\":1}", As::Owner, 400},
    {"bulk of an object", "POST", "/things/bulk", "{}", As::Owner, 400},
    {"thing update not JSON", "PUT", "/things/{thing}", "nope", As::Owner, 400},
    {"channel of a string", "POST", "/channels", "\"x\"", As::Owner, 400},
    {"connect not JSON", "POST", "/connect", "{", As::Owner, 400},
    {"password not JSON", "PATCH", "/password", "{", As::Owner, 400},
    {"metadata an array", "POST", "/things", "{\"metadata\":[]}", As::Owner, 400},
    {"no such endpoint", "GET", "/nowhere", "", As::Nobody, 404},
    {"method not allowed", "PATCH", "/things", "", As::Nobody, 405},
};

// The last two rows carry no credential and still get 404 and 405, not 401: the path and the
// method are looked at before the credential is.
INSTANTIATE_TEST_SUITE_P(BadInput, Requests, testing::ValuesIn(kBadInput),
                         [](const auto& info) { return requests_name(kBadInput, info.index); });

// Segments are decoded after the path is split: an encoded dot or letter is the byte it names, a '%'
// without two hex digits is malformed.
const std::vector<RequestCase> kSegments = {
    {"the identifier .. not the parent", "GET", "/things/%2E%2E", "", As::Owner, 404},
    {"lower-case hex too", "GET", "/things/%2e%2E/channels", "", As::Owner, 404},
    {"any byte may be encoded", "GET", "/%74hings/{thing}x", "", As::Owner, 404},
    {"an encoded letter of the path", "GET", "/%74hings/{thing}", "", As::Owner, 200},
    {"not hex", "GET", "/things/%zz", "", As::Owner, 400},
    {"one digit", "GET", "/things/%4", "", As::Owner, 400},
    {"no digits", "GET", "/things/%", "", As::Owner, 400},
};

// %74 is the letter t, so the encoded path reaches the thing and gives 200, while the same path
// with an x added names an unknown thing. %2E%2E decodes to two dots, which are looked up as an
// identifier and not taken as a step to the parent.
INSTANTIATE_TEST_SUITE_P(Segments, Requests, testing::ValuesIn(kSegments),
                         [](const auto& info) { return requests_name(kSegments, info.index); });

// Numbers beyond a double's range are refused wherever a body holds them.
const std::vector<RequestCase> kNumbersOutOfRange = {
    {"thing metadata", "POST", "/things", R"({"metadata":{"n":1e400}})", As::Owner, 400},
    {"bulk channel metadata", "POST", "/channels/bulk", R"([{"metadata":{"a":[-1E309]}}])", As::Owner, 400},
    {"thing update", "PUT", "/things/{thing}", R"({"metadata":{"n":1e400}})", As::Owner, 400},
    {"user update", "PUT", "/users", R"({"metadata":{"n":2e308}})", As::Owner, 400},
    {"new user", "POST", "/users", R"({"email":"c@example.com","password":"p","metadata":{"n":1e999}})",
     As::Nobody, 400},
    {"SenML value", "POST", "/http/channels/{channel}/messages", R"([{"n":"x","v":1e400}])", As::ThingKey,
     400, "application/senml+json"},
    {"SenML integer too long for a double", "POST", "/http/channels/{channel}/messages",
     R"([{"n":"x","v":1)" + std::string(400, '0') + "}]", As::ThingKey, 400, "application/senml+json"},
    {"SenML sum of base and value", "POST", "/http/channels/{channel}/messages",
     R"([{"n":"x","bv":1.7e308,"v":1.7e308}])", As::ThingKey, 400, "application/senml+json"},
};

// The largest double is about 1.797e308, so 2e308 is already too big. In the last row each number
// fits but 1.7e308 + 1.7e308 = 3.4e308 does not, so the range has to be checked after the base
// value is added. The long integer is refused here, although metadata keeps one, because a SenML
// value becomes a double.
INSTANTIATE_TEST_SUITE_P(NumbersOutOfRange, Requests, testing::ValuesIn(kNumbersOutOfRange),
                         [](const auto& info) { return requests_name(kNumbersOutOfRange, info.index); });

// Publishing needs the key of a thing connected to the channel, a valid subtopic and SenML.
const std::vector<RequestCase> kPublishes = {
    {"no key", "POST", "/http/channels/{channel}/messages", R"([{"n":"temp","v":21.5}])", As::Nobody, 401,
     "application/senml+json"},
    {"unknown key", "POST", "/http/channels/{channel}/messages", R"([{"n":"temp","v":21.5}])", As::Unknown,
     401, "application/senml+json"},
    {"thing not connected", "POST", "/http/channels/{channel}/messages", R"([{"n":"temp","v":21.5}])",
     As::UnconnectedKey, 403, "application/senml+json"},
    {"no such channel", "POST", "/http/channels/nope/messages", R"([{"n":"temp","v":21.5}])", As::ThingKey,
     403, "application/senml+json"},
    {"not SenML", "POST", "/http/channels/{channel}/messages", R"([{"n":"temp","v":21.5}])", As::ThingKey,
     415},
    {"wildcard in the subtopic", "POST", "/http/channels/{channel}/messages/a/*",
     R"([{"n":"temp","v":21.5}])", As::ThingKey, 400, "application/senml+json"},
    {"SenML with parameters", "POST", "/http/channels/{channel}/messages", R"([{"n":"temp","v":21.5}])",
     As::ThingKey, 202, "application/senml+json; charset=utf-8"},
    {"on a subtopic without the prefix", "POST", "/channels/{channel}/messages/room/1",
     R"([{"n":"temp","v":21.5}])", As::ThingKey, 202, "application/senml+json"},
};

// A connected thing's key used on an unknown channel gets the same 403 as an unconnected thing on
// a real one. In the 415 row the pack itself is valid and just the content type is wrong. The two
// rows with 202 store a message, so the checks after a refusal do not run for them.
INSTANTIATE_TEST_SUITE_P(Publishes, Requests, testing::ValuesIn(kPublishes),
                         [](const auto& info) { return requests_name(kPublishes, info.index); });

} // namespace
} // namespace qv::devserver
