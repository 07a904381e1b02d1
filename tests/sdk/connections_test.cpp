// The connection operations: the connect body, the disconnect path and the two listings.
#include "tests/sdk/exchange_cases.h"

namespace qv::sdk {
namespace {

using fixture::ExchangeCase;
using fixture::ExchangeCases;
using fixture::show;
using fixture::status;
using test::json_reply;

// Success hangs on one exact status per operation: Connect wants 200 and refuses 201,
// DisconnectThing wants 204 and refuses 200. A list that is absent is sent as null, while a list
// that is present but empty is sent as [], so the two must not be merged. DisconnectThing takes
// the thing before the channel, but its path names the channel first: "T1", "C1" gives
// "/channels/C1/things/T1". The listings put offset and limit into the query as given, 3 and 7 as
// "?offset=3&limit=7", and pass on the parser's error when a 200 body is not JSON.
const std::vector<ExchangeCase> kExchanges = {
    {.name = "Connect",
     .call =
         [](SDK& s) {
             // Each list is wrapped in an explicit std::vector because the fields can also be left
             // without a value, as the next rows do. The order of the channels is kept in the
             // body. The second argument appears in neither the target nor the body; the "T" under
             // "thing_ids" comes from ThingIDs.
             return show(s.Connect(ConnectionIDs{.ChannelIDs = std::vector<std::string>{"A", "B"},
                                                 .ThingIDs = std::vector<std::string>{"T"}},
                                   "T"));
         },
     .reply = status(200),
     .method = "POST",
     .target = "/connect",
     .body = R"({"channel_ids":["A","B"],"thing_ids":["T"]})",
     .result = "ok"},
    {.name = "Connect with absent lists",
     .call = [](SDK& s) { return show(s.Connect(ConnectionIDs{}, "T")); },
     .reply = status(400),
     .method = "POST",
     .target = "/P/connect",
     .body = R"({"channel_ids":null,"thing_ids":null})",
     .result = "error: failed to connect thing to channel : 400 Bad Request",
     .prefix = "P"},
    {.name = "Connect answered 201",
     .call =
         [](SDK& s) { return show(s.Connect(ConnectionIDs{.ChannelIDs = std::vector<std::string>{}}, "T")); },
     .reply = status(201),
     .method = "POST",
     .target = "/connect",
     .body = R"({"channel_ids":[],"thing_ids":null})",
     .result = "error: failed to connect thing to channel : 201 Created"},
    {.name = "DisconnectThing puts the channel first",
     .call = [](SDK& s) { return show(s.DisconnectThing("T1", "C1", "T")); },
     .reply = status(204),
     .method = "DELETE",
     .target = "/channels/C1/things/T1",
     .result = "ok"},
    {.name = "DisconnectThing answered 200",
     .call = [](SDK& s) { return show(s.DisconnectThing("T1", "C1", "T")); },
     .reply = status(200),
     .method = "DELETE",
     .target = "/channels/C1/things/T1",
     .result = "error: failed to disconnect thing from channel : 200 OK"},
    {.name = "ThingsByChannel",
     .call = [](SDK& s) { return show(s.ThingsByChannel("T", "C", 0, 100)); },
     .reply = json_reply(200, R"({"things":[{"id":"t","key":"k"}],"total":1,"offset":0,"limit":100})"),
     .method = "GET",
     .target = "/channels/C/things?offset=0&limit=100",
     .result = R"({"things":[{"id":"t","key":"k"}],"total":1,"offset":0,"limit":100})"},
    {.name = "ThingsByChannel not found",
     .call = [](SDK& s) { return show(s.ThingsByChannel("T", "C", 3, 7)); },
     .reply = json_reply(404, "{}"),
     .method = "GET",
     .target = "/channels/C/things?offset=3&limit=7",
     .result = "error: failed to fetch entity : 404 Not Found"},
    {.name = "ChannelsByThing under a prefix",
     .call = [](SDK& s) { return show(s.ChannelsByThing("T", "X", 0, 100)); },
     .reply = json_reply(200, R"({"channels":[{"id":"c"}],"total":1,"offset":0,"limit":100})"),
     .method = "GET",
     .target = "/P/things/X/channels?offset=0&limit=100",
     .result = R"({"channels":[{"id":"c"}],"total":1,"offset":0,"limit":100})",
     .prefix = "P"},
    {.name = "ChannelsByThing with a body that is not JSON",
     .call = [](SDK& s) { return show(s.ChannelsByThing("T", "X", 0, 100)); },
     .reply = json_reply(200, "<html>"),
     .method = "GET",
     .target = "/things/X/channels?offset=0&limit=100",
     .result = "error: json: invalid character '<' at line 1, column 1"},
};
QV_EXCHANGE_CASES(ConnectionsAPI, kExchanges);

} // namespace
} // namespace qv::sdk
