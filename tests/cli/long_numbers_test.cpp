// Integers too long for 64 bits in free-form metadata keep every digit on each way through the
// client: from a JSON argument or a provisioning file into the request body, and from a response
// body onto the console, whether the command prints the body or a record decoded from it.
#include "tests/cli/command_cases.h"
#include "tests/support/tempdir.h"

namespace qv::test {
namespace {

const std::string kLong = "123456789012345678901234567890";
const std::string kMetadata = R"({"n":)" + kLong + R"(,"m":-)" + kLong + R"(,"d":1.50,"z":-0})";
// As the client sends and prints it: the digits kept, other numbers as their double.
const std::string kSent = R"({"n":)" + kLong + R"(,"m":-)" + kLong + R"(,"d":1.5,"z":0})";
std::string printed(const std::string& pad) {
    return "{\n" + pad + "  \"d\": 1.5,\n" + pad + "  \"m\": -" + kLong + ",\n" + pad + "  \"n\": " + kLong +
           ",\n" + pad + "  \"z\": 0\n" + pad + "}";
}
const std::string kPrinted = printed("  ");

// A provisioning file, written once for the table (a directory of its own: the suite may run twice
// at once).
const std::string& thingsFile() {
    static const TempDir dir;
    static const std::string path =
        dir.write("things.json", R"([{"name":"a","metadata":)" + kMetadata + "}]").string();
    return path;
}

const std::vector<CommandCase> kLongIntegers = {
    {.args = {"things", "create", R"({"name":"a","metadata":)" + kMetadata + "}", "T"},
     .reply = {.status = 201, .headers = {{"Location", "/things/t1"}}},
     .sent = Sent{"POST", "/things", R"({"name":"a","metadata":)" + kSent + "}"},
     .out = "\ncreated: t1\n\n"},
    {.args = {"channels", "update", R"({"id":"c1","metadata":)" + kMetadata + "}", "T"},
     .sent = Sent{"PUT", "/channels/c1", R"({"id":"c1","metadata":)" + kSent + "}"},
     .out = kOK},
    {.args = {"users", "update", kMetadata, "T"},
     .sent = Sent{"PUT", "/users", R"({"metadata":)" + kSent + "}"},
     .out = kOK},
    {.args = {"provision", "things", thingsFile(), "T"},
     .reply = json_reply(201, R"({"things":[{"id":"t1","name":"a","metadata":)" + kMetadata + "}]}"),
     .sent = Sent{"POST", "/things/bulk", R"([{"name":"a","metadata":)" + kSent + "}]"},
     .out = "\n[\n  {\n    \"id\": \"t1\",\n    \"metadata\": " + printed("    ") +
            ",\n    \"name\": \"a\"\n  }\n]\n\n"},
    {.args = {"things", "get", "t1", "T"},
     .reply = json_reply(200, R"({"id":"t1","metadata":)" + kMetadata + "}"),
     .sent = Sent{"GET", "/things/t1"},
     .out = "\n{\n  \"id\": \"t1\",\n  \"metadata\": " + kPrinted + "\n}\n\n"},
    {.args = {"users", "get", "T"},
     .reply = json_reply(200, R"({"email":"e@x","metadata":)" + kMetadata + "}"),
     .sent = Sent{"GET", "/users"},
     .out = "\n{\n  \"email\": \"e@x\",\n  \"metadata\": " + kPrinted + "\n}\n\n"},
};
QV_COMMAND_CASES(LongIntegersInMetadata, kLongIntegers);

} // namespace
} // namespace qv::test
