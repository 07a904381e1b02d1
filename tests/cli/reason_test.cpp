// A refusing service's explanation on standard error, end to end: one "service: " line, escaped and
// cut, and standard output and the exit status exactly as without it.
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

Reply text(int status, std::string type, std::string body) {
    return Reply{.status = status, .headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
}

TEST(ServiceReason, ShownOnStandardErrorBesideTheUnchangedOutput) {
    const std::string thing = R"({"name":"lamp"})";
    const struct {
        const char* name;
        std::vector<std::string> args;
        Reply reply;
        std::string out, err;
    } cases[] = {
        {"JSON error member",
         {"things", "create", thing, "T"},
         json_reply(409, R"({"error":"entity already exists"})"),
         "\nfailed to create entity : 409 Conflict\n\n",
         "service: entity already exists\n"},
        {"plain text of an operation that reads no body",
         {"things", "update", R"({"id":"t1"})", "T"},
         text(404, "text/plain; charset=utf-8", "no such thing\n"),
         "\nfailed to update entity : 404 Not Found\n\n",
         "service: no such thing\n"},
        {"a fetch, whose body is read first",
         {"things", "get", "t1", "T"},
         json_reply(403, R"({"message":"not your thing"})"),
         "\nfailed to fetch entity : 403 Forbidden\n\n",
         "service: not your thing\n"},
        {"the version, sent without a credential",
         {"version"},
         json_reply(503, R"({"error":"starting"})"),
         "\nfailed to fetch version : 503 Service Unavailable\n\n",
         "service: starting\n"},
        {"escape sequences escaped",
         {"things", "get", "t1", "T"},
         json_reply(403, R"({"error":"a\u001b[2Jb\u009b"})"),
         "\nfailed to fetch entity : 403 Forbidden\n\n",
         "service: a\\x1b[2Jb\\x9b\n"},
        {"cut at 512 bytes",
         {"things", "get", "t1", "T"},
         json_reply(400, R"({"error":")" + std::string(700, 'e') + "\"}"),
         "\nfailed to fetch entity : 400 Bad Request\n\n",
         "service: " + std::string(512, 'e') + "\u2026\n"},
        {"the token repeated by the service",
         {"users", "get", "tok-SECRET"},
         json_reply(401, R"({"error":"unknown token tok-SECRET"})"),
         "\nfailed to fetch entity : 401 Unauthorized\n\n",
         "service: unknown token [redacted]\n"},
        {"HTML",
         {"things", "get", "t1", "T"},
         text(502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>"),
         "\nfailed to fetch entity : 502 Bad Gateway\n\n",
         ""},
        {"success", {"things", "delete", "t1", "T"}, text(204, "text/plain", ""), "\nok\n\n", ""},
    };
    RecordingServer srv;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv.otherwise(c.reply);
        auto args = c.args;
        args.insert(args.end(), {"-m", srv.url()});
        auto r = run_cli(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.out == "\nok\n\n" ? 0 : 1);
    }
}

} // namespace
} // namespace qv::test
