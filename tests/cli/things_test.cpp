// The things commands, in process.
#include "tests/cli/command_cases.h"

namespace qv::test {
namespace {

// The number in the metadata is past the signed 64-bit maximum and past 2^53, so a reader that
// went through int64 or double would change its digits. The keys are out of alphabetical order on
// purpose of the comparison with kPagePretty.
const char* kPage = R"({"total":1,"offset":0,"limit":100,"things":[{"name":"d1","id":"t1","key":"k1",)"
                    R"("metadata":{"n":12345678901234567890}}]})";
// What kPage must look like once printed: keys sorted within each object, two spaces per level,
// and 12345678901234567890 digit for digit. The line breaks just inside the raw string's brackets
// count: they are the blank line before and after the output.
const char* kPagePretty = R"(
{
  "limit": 100,
  "offset": 0,
  "things": [
    {
      "id": "t1",
      "key": "k1",
      "metadata": {
        "n": 12345678901234567890
      },
      "name": "d1"
    }
  ],
  "total": 1
}

)";

// Both too few and too many arguments give the usage text and exit code 1: `create` is tried with
// one argument and with three, where it takes two. `get all` without a token is refused in the
// same way.
const std::vector<CommandCase> kArgumentCounts = {
    {.args = {"things", "create", "{}"}, .out = usage("create <JSON_thing> <user_auth_token>"), .exit = 1},
    {.args = {"things", "create", "{}", "T", "x"},
     .out = usage("create <JSON_thing> <user_auth_token>"),
     .exit = 1},
    {.args = {"things", "get", "all"}, .out = usage("get [all | <thing_id>] <user_auth_token>"), .exit = 1},
    {.args = {"things", "delete", "t1"}, .out = usage("delete <thing_id> <user_auth_token>"), .exit = 1},
    {.args = {"things", "update", "{}"}, .out = usage("update <JSON_string> <user_auth_token>"), .exit = 1},
    {.args = {"things", "connect", "t", "c"},
     .out = usage("connect <thing_id> <channel_id> <user_auth_token>"),
     .exit = 1},
    {.args = {"things", "disconnect", "t", "c"},
     .out = usage("disconnect <thing_id> <channel_id> <user_auth_token>"),
     .exit = 1},
    {.args = {"things", "connections", "t"},
     .out = usage("connections <thing_id> <user_auth_token>"),
     .exit = 1},
};
QV_COMMAND_CASES(ThingsArgumentCounts, kArgumentCounts);

// The document is decoded and written again, not passed through: in the second row "Metadata" goes
// out as "metadata", the unknown "other" is dropped and the keys come in a fixed order. A Location
// of /things/abc prints as abc, but /tp/things/abc prints whole. `update` takes the path's id from
// the document, so without one it sends PUT /things/ and reports the server's 405. For "[" the
// error is at column 2, one past the only character.
const std::vector<CommandCase> kCreateAndUpdateSendTheArgumentAsDecoded = {
    {.args = {"things", "create", R"({"name":"d1"})", "T"},
     .reply = {.status = 201, .headers = {{"Location", "/things/abc"}}},
     .sent = Sent{"POST", "/things", R"({"name":"d1"})"},
     .out = "\ncreated: abc\n\n"},
    {.args = {"things", "create", R"({"key":"k","other":1,"id":"i","Metadata":{"n":12345678901234567890}})",
              "T", "-t", "tp"},
     .reply = {.status = 201, .headers = {{"Location", "/tp/things/abc"}}},
     .sent = Sent{"POST", "/tp/things", R"({"id":"i","key":"k","metadata":{"n":12345678901234567890}})"},
     .out = "\ncreated: /tp/things/abc\n\n"},
    {.args = {"things", "create", "not json", "T"},
     .out = error("json: invalid character 'n' at line 1, column 1"),
     .exit = 1,
     .err = hintLine("<JSON_thing> is not valid JSON (invalid character 'n' at line 1, column 1)"
                     "; the arguments are, in order: create <JSON_thing> <user_auth_token>")},
    {.args = {"things", "create", R"({"name":5})", "T"},
     .out = error(R"(json: key "name": expected a string, found a number)"),
     .exit = 1},
    {.args = {"things", "update", R"({"id":"t1","name":"n"})", "T"},
     .sent = Sent{"PUT", "/things/t1", R"({"id":"t1","name":"n"})"},
     .out = kOK},
    {.args = {"things", "update", R"({"name":"n"})", "T"},
     .reply = {.status = 405},
     .sent = Sent{"PUT", "/things/", R"({"name":"n"})"},
     .out = error("failed to update entity : 405 Method Not Allowed"),
     .exit = 1},
    {.args = {"things", "update", "[", "T"},
     .out = error("json: unexpected end of input at line 1, column 2"),
     .exit = 1,
     .err = hintLine("<JSON_string> is not valid JSON (unexpected end of input at line 1, column 2)"
                     "; the arguments are, in order: update <JSON_string> <user_auth_token>")},
};
QV_COMMAND_CASES(ThingsCreateAndUpdateSendTheArgumentAsDecoded, kCreateAndUpdateSendTheArgumentAsDecoded);

// Just the lower-case word lists; "All" is taken as an id, and -n then leaves no trace in the
// request. A listing sends offset, limit and name even when they are not given (0, 100 and empty).
// Numbers the reply lacks print as 0, while "things" prints as [] if the reply had an empty array
// and as null if it had none. A 200 whose body is not JSON still exits with 1.
const std::vector<CommandCase> kGetListsOnlyForExactlyAll = {
    {.args = {"things", "get", "all", "T"},
     .reply = json_reply(200, kPage),
     .sent = Sent{"GET", "/things?offset=0&limit=100&name="},
     .out = kPagePretty},
    {.args = {"things", "get", "all", "T", "-o", "10", "-l", "5", "-n", "x"},
     .reply = json_reply(200, R"({"things":[]})"),
     .sent = Sent{"GET", "/things?offset=10&limit=5&name=x"},
     .out = "\n{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"things\": [],\n  \"total\": 0\n}\n\n"},
    {.args = {"-o", "10", "--limit", "5", "--name", "x", "-t", "tp", "things", "get", "all", "T"},
     .reply = json_reply(200, "{}"),
     .sent = Sent{"GET", "/tp/things?offset=10&limit=5&name=x"},
     .out = "\n{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"things\": null,\n  \"total\": 0\n}\n\n"},
    {.args = {"things", "get", "All", "T", "-n", "x"},
     .reply = json_reply(200, R"({"id":"All"})"),
     .sent = Sent{"GET", "/things/All"},
     .out = "\n{\n  \"id\": \"All\"\n}\n\n"},
    {.args = {"things", "get", "X", "T"},
     .reply = {.status = 404},
     .sent = Sent{"GET", "/things/X"},
     .out = error("failed to fetch entity : 404 Not Found"),
     .exit = 1},
    {.args = {"things", "get", "X", "T"},
     .reply = json_reply(200, "<html>"),
     .sent = Sent{"GET", "/things/X"},
     .out = error("json: invalid character '<' at line 1, column 1"),
     .exit = 1},
};
QV_COMMAND_CASES(ThingsGetListsOnlyForExactlyAll, kGetListsOnlyForExactlyAll);

// `delete` and `disconnect` succeed on 204 and treat even a 200 as a failure; `connect` accepts
// the 200 that a row without .reply gets. The arguments are thing first, then channel, but the
// disconnect path has the channel first: TH CH becomes /channels/CH/things/TH. `connections`
// passes on -o and -l but not -n.
const std::vector<CommandCase> kDeleteConnectDisconnectConnections = {
    {.args = {"things", "delete", "t1", "T"},
     .reply = {.status = 204},
     .sent = Sent{"DELETE", "/things/t1"},
     .out = kOK},
    {.args = {"things", "delete", "t1", "T"},
     .reply = {.status = 200},
     .sent = Sent{"DELETE", "/things/t1"},
     .out = error("failed to remove entity : 200 OK"),
     .exit = 1},
    {.args = {"things", "connect", "TH", "CH", "T"},
     .sent = Sent{"POST", "/connect", R"({"channel_ids":["CH"],"thing_ids":["TH"]})"},
     .out = kOK},
    {.args = {"things", "disconnect", "TH", "CH", "T"},
     .reply = {.status = 204},
     .sent = Sent{"DELETE", "/channels/CH/things/TH"},
     .out = kOK},
    {.args = {"things", "disconnect", "TH", "CH", "T"},
     .sent = Sent{"DELETE", "/channels/CH/things/TH"},
     .out = error("failed to disconnect thing from channel : 200 OK"),
     .exit = 1},
    {.args = {"things", "connections", "TH", "T", "-n", "x"},
     .reply = json_reply(200, R"({"channels":[{"id":"c1","name":"n"}],"total":1,"limit":100})"),
     .sent = Sent{"GET", "/things/TH/channels?offset=0&limit=100"},
     .out = R"(
{
  "channels": [
    {
      "id": "c1",
      "name": "n"
    }
  ],
  "limit": 100,
  "offset": 0,
  "total": 1
}

)"},
    {.args = {"things", "connections", "TH", "T", "-o", "3", "-l", "4"},
     .reply = {.status = 403},
     .sent = Sent{"GET", "/things/TH/channels?offset=3&limit=4"},
     .out = error("failed to fetch entity : 403 Forbidden"),
     .exit = 1},
};
QV_COMMAND_CASES(ThingsDeleteConnectDisconnectConnections, kDeleteConnectDisconnectConnections);

} // namespace
} // namespace qv::test
