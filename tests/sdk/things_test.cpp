// The things operations: requests, success statuses, results, and the order in which the body
// and the status are looked at.
#include "tests/sdk/exchange_cases.h"

#include <gmock/gmock.h>

namespace qv::sdk {
namespace {

using fixture::ExchangeCase;
using fixture::ExchangeCases;
using fixture::located;
using fixture::show;
using fixture::status;
using test::json_reply;

// Must describe the same record as `kThingJSON`. Rows compare the request body and the outcome
// with that text byte for byte, so the order of its members matters as well.
const Thing kThing{.ID = "t1", .Name = "d1", .Key = "k1"};
constexpr const char* kThingJSON = R"({"id":"t1","name":"d1","key":"k1"})";

// Fields a row leaves out take the defaults of `ExchangeCase`: the token "T", the core services,
// no prefix, an empty body and the JSON content type, which is therefore expected on GET and
// DELETE too. Only a leading "/things/" is taken off a location: "/things/x/things/y" gives
// x/things/y, while "/P/things/abc" does not begin with it and stays whole. The metadata number
// 12345678901234567890 is above the signed 64-bit maximum and has more digits than a double holds,
// so it shows that numbers come back digit for digit.
const std::vector<ExchangeCase> kExchanges = {
    {.name = "CreateThing strips /things/ from the location",
     .call = [](SDK& s) { return show(s.CreateThing(Thing{.Name = "d1"}, "T")); },
     .reply = located("/things/abc"),
     .method = "POST",
     .target = "/things",
     .body = R"({"name":"d1"})",
     .result = "abc"},
    {.name = "CreateThing sends id and key and strips only the fixed text under a prefix",
     .call = [](SDK& s) { return show(s.CreateThing(kThing, "T")); },
     .reply = located("/things/x/things/y"),
     .method = "POST",
     .target = "/P/things",
     .body = kThingJSON,
     .result = "x/things/y",
     .prefix = "P"},
    {.name = "CreateThing keeps a location with another leading text whole",
     .call = [](SDK& s) { return show(s.CreateThing(Thing{}, "T")); },
     .reply = located("/P/things/abc"),
     .method = "POST",
     .target = "/P/things",
     .body = "{}",
     .result = "/P/things/abc",
     .prefix = "P"},
    {.name = "CreateThing without a location",
     .call = [](SDK& s) { return show(s.CreateThing(Thing{}, "T")); },
     .reply = status(201),
     .method = "POST",
     .target = "/things",
     .body = "{}",
     .result = ""},
    {.name = "CreateThing answered 200",
     .call = [](SDK& s) { return show(s.CreateThing(Thing{}, "T")); },
     .reply = status(200),
     .method = "POST",
     .target = "/things",
     .body = "{}",
     .result = "error: failed to create entity : 200 OK"},
    {.name = "CreateThings",
     .call =
         [](SDK& s) {
             // The outcome is encoded again from the decoded records, so the reply's "ID" and
             // "Name" come out in lower case and the unknown "x" is gone.
             return show(s.CreateThings({Thing{.Name = "a"}, Thing{.Name = "b"}}, "T"));
         },
     .reply = json_reply(201, R"({"things":[{"id":"1","name":"a"},{"ID":"2","Name":"b","x":0}]})"),
     .method = "POST",
     .target = "/P/things/bulk",
     .body = R"([{"name":"a"},{"name":"b"}])",
     .result = R"([{"id":"1","name":"a"},{"id":"2","name":"b"}])",
     .prefix = "P"},
    {.name = "CreateThings with an empty list and a reply without things",
     .call = [](SDK& s) { return show(s.CreateThings({}, "T")); },
     .reply = json_reply(201, "{}"),
     .method = "POST",
     .target = "/things/bulk",
     .body = "[]",
     .result = "[]"},
    {.name = "CreateThings with a reply that is not JSON",
     .call = [](SDK& s) { return show(s.CreateThings({}, "T")); },
     .reply = json_reply(201, "<html>"),
     .method = "POST",
     .target = "/things/bulk",
     .body = "[]",
     .result = "error: json: invalid character '<' at line 1, column 1"},
    {.name = "CreateThings answered 200",
     .call = [](SDK& s) { return show(s.CreateThings({}, "T")); },
     .reply = json_reply(200, R"({"things":[]})"),
     .method = "POST",
     .target = "/things/bulk",
     .body = "[]",
     .result = "error: failed to create entity : 200 OK"},
    {.name = "Things with the defaults",
     .call = [](SDK& s) { return show(s.Things("T", 0, 100, "")); },
     .reply = json_reply(200, R"({"things":[{"id":"t1","metadata":{"n":12345678901234567890}}],"total":1,)"
                              R"("offset":0,"limit":100})"),
     .method = "GET",
     .target = "/things?offset=0&limit=100&name=",
     .result = R"({"things":[{"id":"t1","metadata":{"n":12345678901234567890}}],"total":1,"offset":0,)"
               R"("limit":100})"},
    {.name = "Things puts the name in unencoded, and an absent list stays null",
     .call = [](SDK& s) { return show(s.Things("T", 10, 5, "a&b")); },
     .reply = json_reply(200, R"({"total":0})"),
     .method = "GET",
     .target = "/things?offset=10&limit=5&name=a&b",
     .result = R"({"things":null,"total":0,"offset":0,"limit":0})"},
    {.name = "Things answered 500",
     .call = [](SDK& s) { return show(s.Things("T", 0, 100, "")); },
     .reply = json_reply(500, R"({"things":[]})"),
     .method = "GET",
     .target = "/things?offset=0&limit=100&name=",
     .result = "error: failed to fetch entity : 500 Internal Server Error"},
    {.name = "Thing",
     .call = [](SDK& s) { return show(s.Thing("All", "T")); },
     .reply = json_reply(200, kThingJSON),
     .method = "GET",
     .target = "/things/All",
     .result = kThingJSON},
    {.name = "Thing not found",
     .call = [](SDK& s) { return show(s.Thing("X", "T")); },
     .reply = status(404),
     .method = "GET",
     .target = "/things/X",
     .result = "error: failed to fetch entity : 404 Not Found"},
    {.name = "Thing with a body that is not JSON",
     .call = [](SDK& s) { return show(s.Thing("X", "T")); },
     .reply = json_reply(200, "<html>"),
     .method = "GET",
     .target = "/things/X",
     .result = "error: json: invalid character '<' at line 1, column 1"},
    {.name = "UpdateThing sends the whole record to its id",
     .call = [](SDK& s) { return show(s.UpdateThing(kThing, "T")); },
     .reply = status(200),
     .method = "PUT",
     .target = "/things/t1",
     .body = kThingJSON,
     .result = "ok"},
    {.name = "UpdateThing without an id",
     .call = [](SDK& s) { return show(s.UpdateThing(Thing{.Name = "d1"}, "T")); },
     .reply = status(404),
     .method = "PUT",
     .target = "/things/",
     .body = R"({"name":"d1"})",
     .result = "error: failed to update entity : 404 Not Found"},
    {.name = "DeleteThing",
     .call = [](SDK& s) { return show(s.DeleteThing("t1", "T")); },
     .reply = status(204),
     .method = "DELETE",
     .target = "/things/t1",
     .result = "ok"},
    {.name = "DeleteThing answered 200",
     .call = [](SDK& s) { return show(s.DeleteThing("t1", "T")); },
     .reply = status(200),
     .method = "DELETE",
     .target = "/things/t1",
     .result = "error: failed to remove entity : 200 OK"},
};
QV_EXCHANGE_CASES(ThingsAPI, kExchanges);

// A body cut short: the read-first operations report it whatever the status, the status-first
// bulk creation only on its success status, and the operations without a result never see it.
struct BodyOrderRow {
    // `raw` is the complete response, status line and headers included, as `RawServer` is given
    // it.
    std::string name, raw;
    // Returns the outcome rendered by `show`, so failures begin with "error: " and a success
    // without a result is "ok".
    std::function<std::string(SDK&)> call;
    std::string starts; // the outcome begins with this
};

// GoogleTest finds this through the namespace of its argument, so it has to stay in the same
// namespace as `BodyOrderRow`. Failures then show the row's name.
void PrintTo(const BodyOrderRow& r, std::ostream* os) {
    *os << r.name;
}

// A response whose body is cut short.
std::string cut(const std::string& status_line) {
    // Promises 100 bytes but carries the 9 of "only this", so a client that reads the body ends up
    // 91 bytes short.
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this";
}

// The first two rows get the same 404 and differ only in the operation: `Thing` reports the broken
// transfer, which starts with the method, while `CreateThings` reports the status. With 201
// `CreateThings` needs the body and fails on it as well. A change in the order of these two checks
// inside an operation shows up here as a different beginning.
const std::vector<BodyOrderRow> kBodyOrder = {
    {"read-first, wrong status", cut("404 Not Found"), [](SDK& s) { return show(s.Thing("X", "T")); },
     "error: GET "},
    {"status-first, wrong status", cut("404 Not Found"), [](SDK& s) { return show(s.CreateThings({}, "T")); },
     "error: failed to create entity : 404 Not Found"},
    {"status-first, success", cut("201 Created"), [](SDK& s) { return show(s.CreateThings({}, "T")); },
     "error: POST "},
    {"no result", cut("204 No Content"), [](SDK& s) { return show(s.DeleteThing("X", "T")); }, "ok"},
};

class BodyFailure : public testing::TestWithParam<BodyOrderRow> {};

TEST_P(BodyFailure, ComesInTheOrderOfTheOperation) {
    const BodyOrderRow& c = GetParam();
    // Declared before the client and kept until the end of the test, because the call below needs
    // it running.
    test::RawServer srv(c.raw);
    auto s = NewSDK(Config{.BaseURL = srv.url()});
    // Only the beginning is compared, since the rest of a transport error depends on the run, such
    // as the server's address.
    EXPECT_THAT(c.call(*s), ::testing::StartsWith(c.starts));
}

INSTANTIATE_TEST_SUITE_P(ThingsAPI, BodyFailure, testing::ValuesIn(kBodyOrder), [](const auto& info) {
    return test::rowName(kBodyOrder, info.index, [](const BodyOrderRow& r) { return r.name; });
});

TEST(ThingsAPI, TransportFailureIsReturnedUnwrapped) {
    // Nothing listens on this port, so the request fails before there is any status to look at.
    auto s = NewSDK(Config{.BaseURL = "http://127.0.0.1:" + std::to_string(test::unused_port())});
    auto r = s->Things("T", 0, 100, "");
    ASSERT_FALSE(r);
    // The text starts directly with the method and the URL, with no "failed to fetch entity" in
    // front, unlike the 500 row for the same operation. The match stops before the port, which
    // changes from run to run.
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("GET http://127.0.0.1:"));
}

} // namespace
} // namespace qv::sdk
