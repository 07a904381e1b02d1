// The channels commands run end to end.
#include "tests/cli/command_cases.h"

namespace qv::test {
namespace {

// Each row gives one argument too few or one too many and expects the usage line with exit code 1.
// The extra ones count as much as the missing ones: "get all T x" is refused, and x is not
// ignored. The rows name no request.
const std::vector<CommandCase> kArgumentCounts = {
    {.args = {"channels", "create", "{}"},
     .out = usage("create <JSON_channel> <user_auth_token>"),
     .exit = 1},
    {.args = {"channels", "get", "all", "T", "x"},
     .out = usage("get [all | <channel_id>] <user_auth_token>"),
     .exit = 1},
    {.args = {"channels", "update", "{}"}, .out = usage("update <JSON_string> <user_auth_token>"), .exit = 1},
    {.args = {"channels", "delete", "c1"}, .out = usage("delete <channel_id> <user_auth_token>"), .exit = 1},
    {.args = {"channels", "connections", "c1", "T", "x"},
     .out = usage("connections <channel_id> <user_auth_token>"),
     .exit = 1},
};
// Runs the table above under its own name, which must differ from the one used for the requests
// further down.
QV_COMMAND_CASES(ChannelsArgumentCounts, kArgumentCounts);

// Each row pairs the arguments with the request they cause and the text printed. Options may stand
// before, between or after the command words: -l 5 and -o 10 give offset=10&limit=5, and -t tp
// puts /tp before the path. Only lower-case "all" lists; "ALL" is fetched as an id, without
// paging. connections sends the offset but not the name given with -n. The number
// 12345678901234567890 is above the signed 64-bit maximum, 9223372036854775807, and a double would
// round it, so its digits must come through unchanged both ways.
const std::vector<CommandCase> kRequests = {
    {.args = {"channels", "create", R"({"name":"c"})", "T"},
     .reply = {.status = 201, .headers = {{"Location", "/channels/ab12"}}},
     .sent = Sent{"POST", "/channels", R"({"name":"c"})"},
     .out = "\ncreated: ab12\n\n"},
    {.args = {"channels", "create", "null", "T"},
     .reply = {.status = 201, .headers = {{"Location", "/channels/x"}}},
     .sent = Sent{"POST", "/channels", "{}"},
     .out = "\ncreated: x\n\n"},
    {.args = {"channels", "create", "{", "T"},
     .out = error("json: unexpected end of input at line 1, column 2"),
     .exit = 1,
     .err = hintLine("<JSON_channel> is not valid JSON (unexpected end of input at line 1, column 2)"
                     "; the arguments are, in order: create <JSON_channel> <user_auth_token>")},
    {.args = {"channels", "create", "[]", "T"},
     .out = error("json: cannot decode channel: expected an object, found an array"),
     .exit = 1,
     .err = "hint: <JSON_channel> is one record; to create many at once, from a file: quorvane-cli provision "
            "channels <channels_file> <user_token>\n"},
    {.args = {"channels", "get", "all", "T"},
     .reply = json_reply(200, R"({"channels":[{"metadata":{"z":true,"a":12345678901234567890},"id":"c1"}],)"
                              R"("total":1,"offset":0,"limit":100})"),
     .sent = Sent{"GET", "/channels?offset=0&limit=100&name="},
     .out = R"(
{
  "channels": [
    {
      "id": "c1",
      "metadata": {
        "a": 12345678901234567890,
        "z": true
      }
    }
  ],
  "limit": 100,
  "offset": 0,
  "total": 1
}

)"},
    {.args = {"-l", "5", "channels", "-o", "10", "get", "all", "T", "-t", "tp"},
     .reply = json_reply(200, R"({"channels":[],"total":0,"offset":10,"limit":5})"),
     .sent = Sent{"GET", "/tp/channels?offset=10&limit=5&name="},
     .out = "\n{\n  \"channels\": [],\n  \"limit\": 5,\n  \"offset\": 10,\n  \"total\": 0\n}\n\n"},
    {.args = {"channels", "get", "ALL", "T", "-l", "5"},
     .reply = json_reply(200, R"({"id":"ALL","name":"n"})"),
     .sent = Sent{"GET", "/channels/ALL"},
     .out = "\n{\n  \"id\": \"ALL\",\n  \"name\": \"n\"\n}\n\n"},
    {.args = {"channels", "get", "c9", "T"},
     .reply = {.status = 404},
     .sent = Sent{"GET", "/channels/c9"},
     .out = error("failed to fetch entity : 404 Not Found"),
     .exit = 1},
    {.args = {"channels", "update", R"({"id":"c1","name":"n","metadata":{"k":12345678901234567890}})", "T"},
     .sent = Sent{"PUT", "/channels/c1", R"({"id":"c1","name":"n","metadata":{"k":12345678901234567890}})"},
     .out = kOK},
    {.args = {"channels", "update", R"({"name":"n"})", "T"},
     .reply = {.status = 404},
     .sent = Sent{"PUT", "/channels/", R"({"name":"n"})"},
     .out = error("failed to update entity : 404 Not Found"),
     .exit = 1},
    {.args = {"channels", "update", "x", "T"},
     .out = error("json: invalid character 'x' at line 1, column 1"),
     .exit = 1,
     .err = hintLine("<JSON_string> is not valid JSON (invalid character 'x' at line 1, column 1)"
                     "; the arguments are, in order: update <JSON_string> <user_auth_token>")},
    {.args = {"channels", "delete", "c1", "T"},
     .reply = {.status = 204},
     .sent = Sent{"DELETE", "/channels/c1"},
     .out = kOK},
    {.args = {"channels", "delete", "c1", "T"},
     .reply = {.status = 404},
     .sent = Sent{"DELETE", "/channels/c1"},
     .out = error("failed to remove entity : 404 Not Found"),
     .exit = 1},
    {.args = {"channels", "connections", "c1", "T", "-o", "2", "-n", "x"},
     .reply = json_reply(200, R"({"things":[{"id":"t","key":"k"}],"total":1,"offset":2,"limit":100})"),
     .sent = Sent{"GET", "/channels/c1/things?offset=2&limit=100"},
     .out = R"(
{
  "limit": 100,
  "offset": 2,
  "things": [
    {
      "id": "t",
      "key": "k"
    }
  ],
  "total": 1
}

)"},
};
// Runs the request rows. Two rows may have the same arguments, as the two deletes of c1 do,
// because the reply tells them apart: 204 prints ok, and 404 prints the failure and gives exit
// code 1. The document "null" is sent as {}, while "[]" is refused with a hint that points to
// provisioning many channels from a file.
QV_COMMAND_CASES(ChannelsRequests, kRequests);

} // namespace
} // namespace qv::test
