// The users operations: requests, success statuses and results.
#include "tests/sdk/exchange_cases.h"

namespace qv::sdk {
namespace {

using fixture::ExchangeCase;
using fixture::ExchangeCases;
using fixture::show;
using fixture::status;
using test::json_reply;

const User kCreds{.Email = "a@b.c", .Password = "pw"};

// Metadata with an integer past the range of a double.
json::RawJson bigMetadata() {
    // Doubles near this number are 2048 apart, so a trip through one would turn
    // 12345678901234567890 into 12345678901234567168. The UpdateUser row expects the digits
    // unchanged, which holds only while metadata travels as raw text. The result is dereferenced
    // without a check, so the literal must stay valid JSON.
    return *json::RawJson::from_text(R"({"n":12345678901234567890,"s":"x"})", "metadata");
}

// Each row pairs one call with a canned reply, the request expected on the wire and the text that
// show makes of the result. Success is one exact status per operation, not the whole 2xx range:
// CreateToken takes 201 and fails on 200, UpdateUser takes 200 and fails on 204, UpdatePassword
// takes 201 and fails on 200. A 201 token reply of {} gives an empty token without an error, while
// a JSON string in its place is a decoding error. Rows whose call takes no token set auth to
// nullopt; the others leave that member at its default.
const std::vector<ExchangeCase> kExchanges = {
    {.name = "CreateUser",
     .call = [](SDK& s) { return show(s.CreateUser(kCreds)); },
     .reply = status(201),
     .method = "POST",
     .target = "/users",
     .body = R"({"email":"a@b.c","password":"pw"})",
     .auth = std::nullopt,
     .result = "ok"},
    {.name = "CreateUser without password",
     .call = [](SDK& s) { return show(s.CreateUser(User{.Email = "a@b.c"})); },
     .reply = status(201),
     .method = "POST",
     .target = "/users",
     .body = R"({"email":"a@b.c"})",
     .auth = std::nullopt,
     .result = "ok"},
    {.name = "CreateUser conflict",
     .call = [](SDK& s) { return show(s.CreateUser(kCreds)); },
     .reply = status(409),
     .method = "POST",
     .target = "/users",
     .body = R"({"email":"a@b.c","password":"pw"})",
     .auth = std::nullopt,
     .result = "error: failed to create entity : 409 Conflict"},
    {.name = "CreateToken",
     .call = [](SDK& s) { return show(s.CreateToken(kCreds)); },
     .reply = json_reply(201, R"({"token":"tok-1","other":2})"),
     .method = "POST",
     .target = "/api/tokens",
     .body = R"({"email":"a@b.c","password":"pw"})",
     .auth = std::nullopt,
     .result = "tok-1",
     .prefix = "api"},
    {.name = "CreateToken without token member",
     .call = [](SDK& s) { return show(s.CreateToken(kCreds)); },
     .reply = json_reply(201, R"({})"),
     .method = "POST",
     .target = "/tokens",
     .body = R"({"email":"a@b.c","password":"pw"})",
     .auth = std::nullopt,
     .result = ""},
    {.name = "CreateToken answered 200",
     .call = [](SDK& s) { return show(s.CreateToken(kCreds)); },
     .reply = json_reply(200, R"({"token":"tok-1"})"),
     .method = "POST",
     .target = "/tokens",
     .body = R"({"email":"a@b.c","password":"pw"})",
     .auth = std::nullopt,
     .result = "error: failed to create entity : 200 OK"},
    {.name = "CreateToken with a body that is no object",
     .call = [](SDK& s) { return show(s.CreateToken(kCreds)); },
     .reply = json_reply(201, R"("tok")"),
     .method = "POST",
     .target = "/tokens",
     .body = R"({"email":"a@b.c","password":"pw"})",
     .auth = std::nullopt,
     .result = "error: json: cannot decode token: expected an object, found a string"},
    {.name = "User",
     .call = [](SDK& s) { return show(s.User("T")); },
     .reply = json_reply(200, R"({"ID":"u1","email":"a@b.c","metadata":{"n":12345678901234567890}})"),
     .method = "GET",
     .target = "/users",
     .result = R"({"id":"u1","email":"a@b.c","metadata":{"n":12345678901234567890}})"},
    {.name = "User unauthorized",
     .call = [](SDK& s) { return show(s.User("T")); },
     .reply = json_reply(401, R"({"error":"x"})"),
     .method = "GET",
     .target = "/users",
     .result = "error: failed to fetch entity : 401 Unauthorized"},
    {.name = "User with a body that is not JSON",
     .call = [](SDK& s) { return show(s.User("T")); },
     .reply = json_reply(200, "<html>"),
     .method = "GET",
     .target = "/users",
     .result = "error: json: invalid character '<' at line 1, column 1"},
    {.name = "UpdateUser",
     .call = [](SDK& s) { return show(s.UpdateUser(User{.Metadata = bigMetadata()}, "T")); },
     .reply = status(200),
     .method = "PUT",
     .target = "/users",
     .body = R"({"metadata":{"n":12345678901234567890,"s":"x"}})",
     .result = "ok"},
    {.name = "UpdateUser with empty metadata",
     .call = [](SDK& s) { return show(s.UpdateUser(User{}, "T")); },
     .reply = status(204),
     .method = "PUT",
     .target = "/users",
     .body = "{}",
     .result = "error: failed to update entity : 204 No Content"},
    {.name = "UpdatePassword",
     .call = [](SDK& s) { return show(s.UpdatePassword("old", "new", "T")); },
     .reply = status(201),
     .method = "PATCH",
     .target = "/password",
     .body = R"({"old_password":"old","password":"new"})",
     .result = "ok"},
    {.name = "UpdatePassword answered 200",
     .call = [](SDK& s) { return show(s.UpdatePassword("old", "new", "T")); },
     .reply = status(200),
     .method = "PATCH",
     .target = "/password",
     .body = R"({"old_password":"old","password":"new"})",
     .result = "error: failed to update entity : 200 OK"},
};
// The table goes to the shared exchange cases under the name UsersAPI, so a further status or
// reply to cover needs only another row above. Designated initializers must follow the order in
// which ExchangeCase declares its members, or the row does not compile.
QV_EXCHANGE_CASES(UsersAPI, kExchanges);

} // namespace
} // namespace qv::sdk
