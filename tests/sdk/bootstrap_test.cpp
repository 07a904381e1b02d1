// The bootstrap operations against a recording server: method, target, headers and body of each
// request, and what each answer turns into.
#include "tests/sdk/exchange_cases.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qv::sdk {
namespace {

using fixture::ExchangeCase;
using fixture::ExchangeCases;
using test::RecordingServer;
using test::Reply;

// What a call returned, as one text: "id:<identifier>", "ok", the compact JSON of a record, or the
// error text.
std::string outcome(const Result<std::string>& r) {
    // The "id:" mark keeps a successful add apart from an error text, and lets an empty identifier
    // show up as "id:" instead of as nothing.
    return r ? "id:" + *r : r.error().text();
}
// An Error converts to true when it holds a failure, the reverse of a Result, so the branches here
// are swapped compared with the overloads that take a Result.
std::string outcome(const Error& e) {
    return e ? e.text() : "ok";
}
// The decoded record is encoded again, so a row compares what the record kept and not the bytes of
// the reply: unknown keys and zero values such as "state":0 drop out, and key spelling becomes the
// encoder's own.
std::string outcome(const Result<BootstrapConfig>& r) {
    return r ? to_json(*r).encoded() : r.error().text();
}

// The expected text is taken from the parser itself, so the row that uses it checks that the
// parser's error comes through without a prefix, and does not depend on its wording.
std::string notJSONError() {
    auto v = json::parse("not json");
    return v ? "" : v.error().text();
}

// Sets a value for each of the thirteen keys in kFullJSON. The plain text fields all differ, so
// two keys swapped in the encoder or decoder would show. Designated initializers must follow the
// declaration order of the record.
const BootstrapConfig kFull{
    .ThingID = "t1",
    .Channels = {"c1", "c2"},
    .ExternalID = "ext",
    .ExternalKey = "ek",
    .QVThing = "Q",
    .QVChannels = {Channel{.ID = "c1", .Name = "n1"}},
    .QVKey = "qk",
    .Name = "cfg",
    .ClientCert = "cc",
    .ClientKey = "ck",
    .CACert = "ca",
    .Content = "x",
    .State = 1,
};
// Compared as plain text, so key order and the absence of spaces count as much as the values.
// QVThing travels as "quorvane_id".
constexpr const char* kFullJSON =
    R"({"thing_id":"t1","channels":["c1","c2"],"external_id":"ext","external_key":"ek","quorvane_id":"Q",)"
    R"("quorvane_channels":[{"id":"c1","name":"n1"}],"quorvane_key":"qk","name":"cfg","client_cert":"cc",)"
    R"("client_key":"ck","ca_cert":"ca","content":"x","state":1})";

// Rows fill these members by position. The two optionals stand side by side with the same type, so
// swapping the credential and the body in a row still compiles and shows only as a failing test.
struct Case {
    const char* name;
    std::function<std::string(SDK&)> call;
    Reply reply;
    const char* method;
    const char* target;
    std::optional<std::string> auth; // nullopt: no Authorization header
    std::optional<std::string> body; // nullopt: no body
    std::string result;
    // Stands last so that a row can leave it out. The default gives targets such as
    // "/things/configs"; the one row that passes "p" expects "/p/configs".
    std::string prefix = "things";
};

Reply located(int status, std::string location) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

// A row of the table below as a case of the exchange table, against the bootstrap service.
ExchangeCase exchange(const Case& c) {
    // A missing body turns into the empty string here, while the credential stays optional, so a
    // row can still ask for a request without an Authorization header.
    return ExchangeCase{.name = c.name,
                        .call = c.call,
                        .reply = c.reply,
                        .method = c.method,
                        .target = c.target,
                        .body = c.body.value_or(""),
                        .auth = c.auth,
                        .result = c.result,
                        .prefix = c.prefix,
                        .config = fixture::bootstrap};
}

const BootstrapConfig kAdd{.ExternalID = "e", .ExternalKey = "k", .QVThing = "Q"};
const std::string kAddBody = R"({"external_id":"e","external_key":"k","quorvane_id":"Q"})";

// Built at static initialization by a lambda that is called at once. Objects in one source file
// are initialized in the order of their definitions, so kFull, kAdd and kAddBody have to stay
// above this table.
const std::vector<ExchangeCase> kExchanges = [] {
    // An add succeeds on 200 or 201 and gets its identifier by cutting a leading
    // "/things/configs/" from Location: "/things/configs/X" gives "X", while "/configs/X" and
    // "/p/configs/X" stay whole, the latter even under prefix "p". Without a Location the
    // identifier is empty, not an error. Whitelist takes 200 or 201 but not 204, and a zero state
    // is left out, so the body is "{}". Update accepts 200 and refuses 201; remove accepts 204 and
    // refuses 200. A refused status is appended to the operation's own text after " : ".
    const Case cases[] = {
        {"add 201", [](SDK& s) { return outcome(s.AddBootstrap("T", kAdd)); },
         located(201, "/things/configs/X"), "POST", "/things/configs", "T", kAddBody, "id:X"},
        {"add 200", [](SDK& s) { return outcome(s.AddBootstrap("T", kAdd)); },
         located(200, "/things/configs/X"), "POST", "/things/configs", "T", kAddBody, "id:X"},
        {"add foreign location", [](SDK& s) { return outcome(s.AddBootstrap("T", kAdd)); },
         located(201, "/configs/X"), "POST", "/things/configs", "T", kAddBody, "id:/configs/X"},
        {"add without location", [](SDK& s) { return outcome(s.AddBootstrap("T", kAdd)); },
         Reply{.status = 201}, "POST", "/things/configs", "T", kAddBody, "id:"},
        {"add under another prefix strips the fixed location only",
         [](SDK& s) { return outcome(s.AddBootstrap("T", kAdd)); }, located(201, "/p/configs/X"), "POST",
         "/p/configs", "T", kAddBody, "id:/p/configs/X", "p"},
        {"add 409", [](SDK& s) { return outcome(s.AddBootstrap("T", kAdd)); },
         located(409, "/things/configs/X"), "POST", "/things/configs", "T", kAddBody,
         "failed to create entity : 409 Conflict"},
        {"add 202", [](SDK& s) { return outcome(s.AddBootstrap("T", kAdd)); }, Reply{.status = 202}, "POST",
         "/things/configs", "T", kAddBody, "failed to create entity : 202 Accepted"},
        {"add of an empty record", [](SDK& s) { return outcome(s.AddBootstrap("T", {})); },
         Reply{.status = 201}, "POST", "/things/configs", "T", "{}", "id:"},

        {"whitelist state 1", [](SDK& s) { return outcome(s.Whitelist("T", {.QVThing = "Q", .State = 1})); },
         Reply{.status = 201}, "PUT", "/things/state/Q", "T", R"({"state":1})", "ok"},
        {"whitelist sends the state alone", [](SDK& s) { return outcome(s.Whitelist("T", kFull)); },
         Reply{.status = 200}, "PUT", "/things/state/Q", "T", R"({"state":1})", "ok"},
        {"whitelist state 0", [](SDK& s) { return outcome(s.Whitelist("T", {.QVThing = "Q"})); },
         Reply{.status = 200}, "PUT", "/things/state/Q", "T", "{}", "ok"},
        {"whitelist 403", [](SDK& s) { return outcome(s.Whitelist("T", {.QVThing = "Q", .State = 2})); },
         Reply{.status = 403}, "PUT", "/things/state/Q", "T", R"({"state":2})",
         "failed to whitelist : 403 Forbidden"},
        {"whitelist 204", [](SDK& s) { return outcome(s.Whitelist("T", {.QVThing = "Q"})); },
         Reply{.status = 204}, "PUT", "/things/state/Q", "T", "{}", "failed to whitelist : 204 No Content"},

        {"view", [](SDK& s) { return outcome(s.ViewBootstrap("T", "ID")); }, test::json_reply(200, kFullJSON),
         "GET", "/things/configs/ID", "T", std::nullopt, kFullJSON},
        {"view decodes without regard to case and ignores other keys",
         [](SDK& s) { return outcome(s.ViewBootstrap("T", "ID")); },
         test::json_reply(
             200, R"({"Quorvane_ID":"Q","extra":1,"QUORVANE_CHANNELS":[{"ID":"c","x":2}],"state":0})"),
         "GET", "/things/configs/ID", "T", std::nullopt,
         R"({"quorvane_id":"Q","quorvane_channels":[{"id":"c"}]})"},
        {"view 404", [](SDK& s) { return outcome(s.ViewBootstrap("T", "ID")); },
         test::json_reply(404, kFullJSON), "GET", "/things/configs/ID", "T", std::nullopt,
         "failed to fetch entity : 404 Not Found"},
        {"view of a body that is not JSON", [](SDK& s) { return outcome(s.ViewBootstrap("T", "ID")); },
         Reply{.status = 200, .body = "not json"}, "GET", "/things/configs/ID", "T", std::nullopt,
         notJSONError()},
        {"view without a token", [](SDK& s) { return outcome(s.ViewBootstrap("", "ID")); },
         test::json_reply(200, "{}"), "GET", "/things/configs/ID", std::nullopt, std::nullopt, "{}"},

        {"update", [](SDK& s) { return outcome(s.UpdateBootstrap("T", kFull)); }, Reply{.status = 200}, "PUT",
         "/things/configs/Q", "T", kFullJSON, "ok"},
        {"update addresses quorvane_id, not thing_id",
         [](SDK& s) { return outcome(s.UpdateBootstrap("T", {.ThingID = "t1", .Name = "n"})); },
         Reply{.status = 200}, "PUT", "/things/configs/", "T", R"({"thing_id":"t1","name":"n"})", "ok"},
        {"update 201", [](SDK& s) { return outcome(s.UpdateBootstrap("T", kFull)); }, Reply{.status = 201},
         "PUT", "/things/configs/Q", "T", kFullJSON, "failed to update entity : 201 Created"},

        {"remove", [](SDK& s) { return outcome(s.RemoveBootstrap("T", "ID")); }, Reply{.status = 204},
         "DELETE", "/things/configs/ID", "T", std::nullopt, "ok"},
        {"remove 200", [](SDK& s) { return outcome(s.RemoveBootstrap("T", "ID")); }, Reply{.status = 200},
         "DELETE", "/things/configs/ID", "T", std::nullopt, "failed to remove entity : 200 OK"},

        {"bootstrap: external key as credential, identity in the path",
         [](SDK& s) { return outcome(s.Bootstrap("K", "E")); },
         test::json_reply(200, R"({"quorvane_key":"qk"})"), "GET", "/things/bootstrap/E", "K", std::nullopt,
         R"({"quorvane_key":"qk"})"},
        {"bootstrap 403", [](SDK& s) { return outcome(s.Bootstrap("K", "E")); }, Reply{.status = 403}, "GET",
         "/things/bootstrap/E", "K", std::nullopt, "failed to fetch entity : 403 Forbidden"},
    };
    std::vector<ExchangeCase> out;
    for (const Case& c : cases)
        out.push_back(exchange(c));
    return out;
}();
QV_EXCHANGE_CASES(Bootstrap, kExchanges);

TEST(Bootstrap, RecordEncoding) {
    EXPECT_EQ(to_json(BootstrapConfig{}).encoded(), "{}");
    // Zero is the value that gets left out, not anything below one: -3 is written.
    EXPECT_EQ(to_json(BootstrapConfig{.QVThing = "Q", .State = -3}).encoded(),
              R"({"quorvane_id":"Q","state":-3})");
    EXPECT_EQ(to_json(kFull).encoded(), kFullJSON);

    BootstrapConfig back;
    // decode returns an Error, so false means success. Encoding the decoded record again and
    // comparing it with the same text checks both directions at once.
    ASSERT_FALSE(json::decode(kFullJSON, back));
    EXPECT_EQ(to_json(back).encoded(), kFullJSON);
    BootstrapConfig wrong;
    // Types are not converted: the string "1" is no state, and the number 1 is no channel object.
    // Both must come back as errors.
    EXPECT_TRUE(json::decode(R"({"state":"1"})", wrong));
    EXPECT_TRUE(json::decode(R"({"quorvane_channels":[1]})", wrong));
}

TEST(Whitelist, EmptyIdentifierFailsBeforeAnyRequest) {
    RecordingServer srv;
    auto s = NewSDK(Config{.BootstrapURL = srv.url(), .BootstrapPrefix = "things"});
    // ThingID is set on purpose of the check: the path is built from QVThing, which is empty here,
    // and the other identifier does not stand in for it. UpdateBootstrap differs, as its row above
    // sends a request to "/things/configs/" in the same situation.
    Error e = s->Whitelist("T", {.ThingID = "t1", .State = 1});
    EXPECT_EQ(e, ErrFailedWhitelist);
    // No cause is wrapped, so the text ends without the " : " part that a refused status would
    // add.
    EXPECT_EQ(e.text(), "failed to whitelist");
    EXPECT_TRUE(srv.requests().empty());
}

TEST(Whitelist, TransportFailuresAreWrappedTooWhileOthersPassThemOn) {
    const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port());
    auto s = NewSDK(Config{.BootstrapURL = url, .BootstrapPrefix = "things"});
    // The transport's own text says how many milliseconds the attempt took, so only its start is
    // compared: the request it names.
    Error e = s->Whitelist("T", {.QVThing = "Q"});
    // msg() is the outer text alone and err() the wrapped cause; text() joins the two with " : ",
    // which the last comparison of this group spells out.
    EXPECT_EQ(e.msg(), "failed to whitelist");
    // Stops the test here if there is no cause, since the next lines read its text.
    ASSERT_TRUE(e.err());
    EXPECT_THAT(e.err().text(), testing::StartsWith("PUT " + url + "/things/state/Q: "));
    EXPECT_EQ(e.text(), "failed to whitelist : " + e.err().text());

    // RemoveBootstrap returns the transport error as it is: the text starts with "DELETE " and not
    // with "failed to remove entity", which this operation uses for a refused status.
    auto removed = s->RemoveBootstrap("T", "Q");
    EXPECT_THAT(removed.text(), testing::StartsWith("DELETE " + url + "/things/configs/Q: "));
}

} // namespace
} // namespace qv::sdk
