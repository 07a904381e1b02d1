// Hints: a failure whose cause is known prints, after the error line, one line on standard error
// that says what to change. Standard output and the exit status stay as without it, and no hint
// repeats a token, a password or a key given to the command.
#include "cli/hints.h"
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {
namespace {

constexpr std::string_view kToken = "eyJhbGciOiJIUzI1NiJ9.tok3n-s3cret";
constexpr std::string_view kPassword = "pa55-w0rd";

struct HintCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;  // standard output begins with this (a transport error goes on with libcurl's text)
    bool whole;       // standard output is exactly `out`
    std::string hint; // the hint line, all of standard error but a service's explanation
};

class Hints : public ::testing::Test {
  protected:
    Hints() {
        refusing = "http://alice:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(unused_port());
        refusing_shown = "http://[redacted]@127.0.0.1:" + refusing.substr(refusing.rfind(':') + 1);
        refusing_origin = "http://127.0.0.1:" + refusing.substr(refusing.rfind(':') + 1);
        plain.on("GET", "/users", json_reply(401, R"({"error":"token expired"})"));
        plain.on("POST", "/http/channels/ch/messages", Reply{.status = 401});
        plain.on("POST", "/http/channels/ch403/messages",
                 json_reply(403, R"({"error":"the thing is not connected to the channel"})"));
        plain.on("GET", "/things", json_reply(400, R"({"error":"limit must be between 1 and 1000"})"));
        // The thing t1 exists; the channel c1 does not, nor a thing of that name.
        plain.on("POST", "/connect", json_reply(404, R"({"error":"channel not found"})"));
        plain.on("DELETE", "/channels/t1/things/c1", json_reply(404, R"({"error":"connection not found"})"));
        plain.on("DELETE", "/channels/c1/things/t1", json_reply(404, R"({"error":"connection not found"})"));
        plain.on("GET", "/things/t1", json_reply(200, R"({"id":"t1","name":"lamp","key":"k"})"));
        plain.on("GET", "/things/c1", json_reply(404, R"({"error":"thing not found"})"));
        dir.write("one.csv", "t1\n\nt2\nt3\n");
        dir.write("three.csv", "t1,c1\n\nt2,c2\nt3\n");
        dir.write("q.csv", "lamp\n\"desk\"x\n");
        dir.write("t.json", R"([{"name":"a"},{"name":5}])");
        dir.write("two-lines.token", std::string(kToken) + "\nmore\n");
    }

    void check(const HintCase& c) {
        auto r = run_cli(c.args, {.env = c.env});
        if (c.whole)
            EXPECT_EQ(r.out, c.out) << c.name;
        else
            EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << ": " << r.out;
        EXPECT_EQ(r.out.find("hint"), std::string::npos) << c.name;
        std::string err = r.err;
        if (err.starts_with("service: ")) err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(err, c.hint.empty() ? "" : "hint: " + c.hint + "\n") << c.name;
        EXPECT_EQ(r.exit_code, 1) << c.name;
        for (std::string_view secret : {kToken, kPassword, std::string_view("k3y-s3cret")})
            EXPECT_EQ(r.err.find(secret), std::string::npos) << c.name << ": " << secret;
    }

    // The row with its places filled in.
    HintCase fill(HintCase c) const {
        const std::string tls_port = std::to_string(tls.port());
        const std::string port = std::to_string(plain.port());
        const std::pair<std::string_view, std::string> places[] = {
            {"{token}", std::string(kToken)},
            {"{plain_https}", "https://127.0.0.1:" + port},
            {"{plain}", plain.url()},
            {"{tls_port}", tls_port},
            {"{tls}", "https://bob:" + std::string(kPassword) + "@127.0.0.1:" + tls_port},
            {"{refusing_shown}", refusing_shown},
            {"{refusing_origin}", refusing_origin},
            {"{refusing}", refusing},
            {"{dir}", dir.path().string()},
        };
        auto in = [&](std::string& s) {
            for (const auto& [mark, text] : places)
                for (std::size_t at; (at = s.find(mark)) != std::string::npos;)
                    s.replace(at, mark.size(), text);
        };
        for (auto& a : c.args)
            in(a);
        for (auto& [name, value] : c.env)
            in(value);
        in(c.out);
        in(c.hint);
        return c;
    }

    std::string refusing, refusing_shown, refusing_origin;
    RecordingServer plain;
    RecordingServer tls{{.tls = true}};
    TempDir dir;
};

// One hint per known cause. In the rows, {token} stands for the user token; {plain} for a service
// that refuses the token and the thing key, {plain_https} for it with an https URL; {tls} for a TLS
// service whose certificate no CA vouches for, with a password in its URL, at port {tls_port};
// {refusing} for a URL with a password where nothing listens, {refusing_shown} for it as errors show
// it and {refusing_origin} as hints do; {dir} for the folder of the provisioning files.
const std::string kLongHost = std::string(64, 'a') + ".invalid"; // fails without asking a server

const std::vector<HintCase> kHintRows = {
    {"refused",
     {"things", "get", "all", "{token}", "-m", "{refusing}"},
     {},
     "\nGET {refusing_shown}/things?offset=0&limit=100&name=: ",
     false,
     "nothing accepts connections at {refusing_origin}"
     "; if the service runs elsewhere, point -m or QUORVANE_URL at it"},
    {"refused_from_the_environment",
     {"things", "get", "all", "{token}"},
     {{"QUORVANE_URL", "{refusing}"}},
     "\nGET {refusing_shown}/things?offset=0&limit=100&name=: ",
     false,
     "nothing accepts connections at {refusing_origin}"
     "; if the service runs elsewhere, point -m or QUORVANE_URL at it"},
    {"refused_reader",
     {"messages", "read", "ch", "k3y-s3cret"},
     {{"QUORVANE_READER_URL", "{refusing}"}},
     "\nGET {refusing_shown}/channels/ch/messages: ",
     false,
     "nothing accepts connections at {refusing_origin}"
     "; if the service runs elsewhere, point QUORVANE_READER_URL at it"},
    {"refused_bootstrap",
     {"bootstrap", "bootstrap", "ext", "k3y-s3cret"},
     {{"QUORVANE_BOOTSTRAP_URL", "{refusing}"}},
     "\nGET {refusing_shown}/things/bootstrap/ext: ",
     false,
     "nothing accepts connections at {refusing_origin}"
     "; if the service runs elsewhere, point QUORVANE_BOOTSTRAP_URL at it"},
    {"unknown_host",
     {"version", "-m", "http://" + kLongHost},
     {},
     "\nGET http://" + kLongHost + "/version: ",
     false,
     "the host name of http://" + kLongHost + " is not known; check the URL, which -m or QUORVANE_URL sets"},
    {"certificate",
     {"users", "get", "{token}", "-m", "{tls}"},
     {},
     "\nGET https://[redacted]@127.0.0.1:",
     false,
     "the certificate of https://127.0.0.1:{tls_port}"
     " could not be verified: name the CA that issued it with SSL_CERT_FILE (a file) or SSL_CERT_DIR "
     "(a "
     "directory); only on a network you trust, -i skips the check"},
    {"plain_http_on_https",
     {"users", "get", "{token}", "-m", "{plain_https}"},
     {},
     "\nGET {plain_https}/users: ",
     false,
     "{plain_https} answers in plain HTTP, not HTTPS; use an http:// URL in -m or QUORVANE_URL"},
    {"expired_user_token",
     {"users", "get", "{token}", "-m", "{plain}"},
     {},
     "\nfailed to fetch entity : 401 Unauthorized\n\n",
     true,
     "the service did not accept the user token, which may have expired; get a new one with quorvane-cli "
     "users token <username> <password>"},
    {"rejected_thing_key",
     {"messages", "send", "ch", "[]", "k3y-s3cret", "-m", "{plain}"},
     {},
     "\nfailed to publish message : 401 Unauthorized\n\n",
     true,
     "the service did not accept the thing key: a thing key is the \"key\" of a thing, which quorvane-cli "
     "things get <thing_id> <user_auth_token> shows; a user token does not serve here"},
    {"thing_not_connected",
     {"messages", "send", "ch403", "[]", "k3y-s3cret", "-m", "{plain}"},
     {},
     "\nfailed to publish message : 403 Forbidden\n\n",
     true,
     "the thing may not be connected to the channel: quorvane-cli things connect <thing_id> <channel_id> "
     "<user_auth_token> connects them"},
    {"page_cap",
     {"things", "get", "all", "{token}", "-l", "2000", "-m", "{plain}"},
     {},
     "\nfailed to fetch entity : 400 Bad Request\n\n",
     true,
     "the service caps the entries of a page; --all fetches every page of the listing, -l entries at a "
     "time"},
    // The "channel" is a thing: the arguments stand the other way round.
    {"swapped_identifiers",
     {"things", "connect", "c1", "t1", "{token}", "-m", "{plain}"},
     {},
     "\nfailed to connect thing to channel : 404 Not Found\n\n",
     true,
     "the arguments are swapped? The thing comes first: quorvane-cli things connect <thing_id> <channel_id> "
     "<user_auth_token>"},
    {"swapped_identifiers_disconnect",
     {"things", "disconnect", "c1", "t1", "{token}", "-m", "{plain}"},
     {},
     "\nfailed to disconnect thing from channel : 404 Not Found\n\n",
     true,
     "the arguments are swapped? The thing comes first: quorvane-cli things disconnect <thing_id> "
     "<channel_id> <user_auth_token>"},
    {"not_found_in_order",
     {"things", "disconnect", "t1", "c1", "{token}", "-m", "{plain}"},
     {},
     "\nfailed to disconnect thing from channel : 404 Not Found\n\n",
     true,
     "the arguments are, in order: quorvane-cli things disconnect <thing_id> <channel_id> <user_auth_token>"},
    {"list_of_things_to_create",
     {"things", "create", R"( [{"name":"a"},{"name":"b"}])", "{token}", "-m", "{plain}"},
     {},
     "\njson: cannot decode thing: expected an object, found an array\n\n",
     true,
     "<JSON_thing> is one record; to create many at once, from a file: quorvane-cli provision things "
     "<things_file> <user_token>"},
    {"list_of_channels_to_create",
     {"channels", "create", R"([{"name":"a"}])", "{token}", "-m", "{plain}"},
     {},
     "\njson: cannot decode channel: expected an object, found an array\n\n",
     true,
     "<JSON_channel> is one record; to create many at once, from a file: quorvane-cli provision channels "
     "<channels_file> <user_token>"},
    // The words of other tools.
    {"list_means_get_all",
     {"things", "list", "{token}", "-m", "{plain}"},
     {},
     "\nusage: things [create | get | update | delete | connect | disconnect | connections]\n\n",
     true,
     "did you mean things get all?"},
    {"ls_means_get_all",
     {"channels", "ls", "-m", "{plain}"},
     {},
     "\nusage: channels [create | get | update | delete | connections]\n\n",
     true,
     "did you mean channels get all?"},
    {"rm_means_delete",
     {"things", "rm", "t1", "{token}", "-m", "{plain}"},
     {},
     "\nusage: things [create | get | update | delete | connect | disconnect | connections]\n\n",
     true,
     "did you mean things delete?"},
    {"rm_means_remove_in_bootstrap",
     {"bootstrap", "rm", "-m", "{plain}"},
     {},
     "\nusage: bootstrap [add | view | update | remove | bootstrap]\n\n",
     true,
     "did you mean bootstrap remove?"},
    {"show_means_get",
     {"users", "show", "{token}", "-m", "{plain}"},
     {},
     "\nusage: Usage: users [create | get | update | token | password]\n\n",
     true,
     "did you mean users get?"},
    // A token that holds a line break is said to: nothing is sent.
    {"token_of_two_lines",
     {"users", "get", "@{dir}/two-lines.token", "-m", "{plain}"},
     {},
     "\nthe token in file \"{dir}/two-lines.token\" holds a line break (one at its end is dropped): it must "
     "be one line\n\n",
     true,
     ""},
    {"json_argument_swapped",
     {"things", "create", "{token}", R"({"name":"lamp"})", "-m", "{plain}"},
     {},
     "\njson: invalid character 'e' at line 1, column 1\n\n",
     true,
     "<JSON_thing> is not valid JSON (invalid character 'e' at line 1, column 1); the arguments are, in "
     "order: create <JSON_thing> <user_auth_token>"},
    {"json_argument_cut_short",
     {"channels", "update", R"({"id":"c1",)", "{token}", "-m", "{plain}"},
     {},
     "\njson: unexpected end of input at line 1, column 12\n\n",
     true,
     "<JSON_string> is not valid JSON (unexpected end of input at line 1, column 12); the arguments are, "
     "in "
     "order: update <JSON_string> <user_auth_token>"},
    {"connections_record_with_one_field",
     {"provision", "connect", "{dir}/one.csv", "{token}", "-m", "{plain}"},
     {},
     "\nmalformed CSV\n\n",
     true,
     "{dir}/one.csv, line 1: record 1 has 1 field, a connections record needs "
     "two: a thing's id and a channel's id"},
    {"record_3_has_one_field",
     {"provision", "connect", "{dir}/three.csv", "{token}", "-m", "{plain}"},
     {},
     "\ncsv: line 4: the record has 1 field, the first record has 2\n\n",
     true,
     "{dir}/three.csv, line 4: record 3 has 1 field, the first record has 2: "
     "every record needs as many fields as the "
     "first"},
    {"things_record_badly_quoted",
     {"provision", "things", "{dir}/q.csv", "{token}", "-m", "{plain}"},
     {},
     "\ncsv: line 2, column 7: unexpected character after a closing quote\n\n",
     true,
     "{dir}/q.csv, line 2: column 7: unexpected character after a closing quote"},
    {"json_record_of_the_wrong_shape",
     {"provision", "things", "{dir}/t.json", "{token}", "-m", "{plain}"},
     {},
     "\njson: key \"name\": expected a string, found a number\n\n",
     true,
     "{dir}/t.json: record 2: key \"name\": expected a string, found a number"},
    {"mistyped_command",
     {"things", "gte", "all", "{token}", "-m", "{plain}"},
     {},
     "\nusage: things [create | get | update | delete | connect | disconnect | connections]\n\n",
     true,
     "did you mean things get?"},
    {"mistyped_command_two_near",
     {"channels", "conections", "-m", "{plain}"},
     {},
     "\nusage: channels [create | get | update | delete | connections]\n\n",
     true,
     "did you mean channels connections?"},
    {"no_command_near",
     {"things", "{token}", "-m", "{plain}"},
     {},
     "\nusage: things [create | get | update | delete | connect | disconnect | connections]\n\n",
     true,
     ""},
};

void PrintTo(const HintCase& c, std::ostream* os) {
    *os << c.name;
}

class OnePerKnownCause : public Hints, public testing::WithParamInterface<HintCase> {};

TEST_P(OnePerKnownCause, SaysWhatToChange) {
    check(fill(GetParam()));
    // Only the exchanges that reached a service were sent; the others stopped before.
    for (const auto& q : plain.requests())
        EXPECT_TRUE(q.target == "/users" || q.target.starts_with("/http/channels/ch") ||
                    q.target.starts_with("/things") || q.target == "/connect" ||
                    q.target.starts_with("/channels/"))
            << q.target;
}

INSTANTIATE_TEST_SUITE_P(Hints, OnePerKnownCause, testing::ValuesIn(kHintRows), [](const auto& info) {
    return rowName(kHintRows, info.index, [](const HintCase& c) { return c.name; });
});

// The swapped-identifier hint costs exactly one request more, and only after a not-found: the
// other failures and a success send the one request of the command.
struct OrderCheck {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> sent; // "METHOD target", in order
};

void PrintTo(const OrderCheck& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<OrderCheck> kOrderChecks = {
    {"not_found", {"things", "connect", "c1", "t1"}, {"POST /connect", "GET /things/t1"}},
    {"refused", {"things", "connect", "t1", "c403"}, {"POST /connect"}},
    {"connected", {"things", "connect", "t1", "c200"}, {"POST /connect"}},
    {"disconnect_not_found",
     {"things", "disconnect", "t1", "c1"},
     {"DELETE /channels/c1/things/t1", "GET /things/c1"}},
};

class SwappedIdentifiers : public testing::TestWithParam<OrderCheck> {};

TEST_P(SwappedIdentifiers, CostOneRequestOnlyAfterANotFound) {
    RecordingServer srv;
    srv.on("POST", "/connect", [](const RecordedRequest& q) {
        if (q.body.find("c403") != std::string::npos) return json_reply(403, "{}");
        if (q.body.find("c200") != std::string::npos) return Reply{.status = 200};
        return json_reply(404, "{}");
    });
    srv.on("DELETE", "/channels/c1/things/t1", json_reply(404, "{}"));
    srv.on("GET", "/things/t1", json_reply(200, R"({"id":"t1"})"));
    srv.on("GET", "/things/c1", json_reply(404, "{}"));
    auto args = GetParam().args;
    args.insert(args.end(), {std::string(kToken), "-m", srv.url()});
    run_cli(args);
    std::vector<std::string> sent;
    for (const auto& q : srv.requests()) {
        sent.push_back(q.method + " " + q.target);
        EXPECT_EQ(q.header("Authorization").value_or(""), kToken) << q.target;
    }
    EXPECT_EQ(sent, GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Hints, SwappedIdentifiers, testing::ValuesIn(kOrderChecks), [](const auto& info) {
    return rowName(kOrderChecks, info.index, [](const OrderCheck& c) { return c.name; });
});

// -o given a word (other tools' output option): the parse error is as it was, and a hint follows.
TEST(HintLines, OffsetGivenAFormatNamesTheFormatOption) {
    auto r = run_cli({"things", "get", "all", std::string(kToken), "-o", "json"});
    std::string formats;
    for (std::string_view f : cli::formatNames())
        formats += (formats.empty() ? "" : ", ") + std::string(f);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: invalid argument \"json\" for \"-o, --offset\" flag")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" invalid argument \"json\" for \"-o, --offset\" flag: not a non-negative "
                                "integer\nhint: -o (--offset) is the page offset, a number; -F chooses the "
                                "output format (" +
                                formats + ")\n"))
        << r.err;
}

// A CSV file whose first record reads as a header row: a warning that it was taken as data; what
// the command prints on standard output and its status stay.
TEST_F(Hints, AHeaderRowInACSVFileIsTakenAsDataWithAWarning) {
    RecordingServer srv;
    srv.on("POST", "/things/bulk", json_reply(201, R"({"things":[{"id":"1","name":"name"}]})"));
    srv.on("POST", "/connect", json_reply(404, "{}"));
    dir.write("header.csv", "name\nlamp\n");
    dir.write("pairs.csv", "thing_id,channel_id\nt1,c1\n");
    dir.write("plain.csv", "lamp\nname\n");
    const std::string path = dir.path().string();
    auto things =
        run_cli({"provision", "things", path + "/header.csv", std::string(kToken), "-m", srv.url()});
    EXPECT_EQ(things.exit_code, 0);
    EXPECT_TRUE(things.out.starts_with("\n[\n")) << things.out;
    EXPECT_EQ(things.err,
              "warning: " + path +
                  "/header.csv: the first record, \"name\", looks like a header row, but the file "
                  "has none and it was taken as data (a thing named \"name\"); leave the line out "
                  "of the file\n");
    auto pairs = run_cli({"provision", "connect", path + "/pairs.csv", std::string(kToken), "-m", srv.url()});
    EXPECT_EQ(pairs.exit_code, 1);
    EXPECT_EQ(pairs.out, "\nfailed to connect thing to channel : 404 Not Found\n\n");
    EXPECT_TRUE(pairs.err.starts_with("warning: " + path +
                                      "/pairs.csv: the first record, \"thing_id,channel_id\", looks like a "
                                      "header row, but the file has none and it was taken as data (a thing "
                                      "\"thing_id\" and a channel \"channel_id\"); leave the line out of the "
                                      "file\n"))
        << pairs.err;
    // "name" further down is a thing's name like any other.
    auto plain_file =
        run_cli({"provision", "things", path + "/plain.csv", std::string(kToken), "-m", srv.url()});
    EXPECT_EQ(plain_file.err, "");
}

// The table's places filled from the cause and the configuration: which setting a URL comes from,
// and what a URL shows.
struct HintTextRow {
    std::string name;
    errors::Cause cause;
    std::string text;
};

void PrintTo(const HintTextRow& r, std::ostream* os) {
    *os << r.name;
}

using errors::Kind;

const std::vector<HintTextRow> kHintTextRows = {
    {"refused, from -m",
     {Kind::ConnectionRefused, "http://[redacted]@[::1]:9000/things?name=x#y", ""},
     "nothing accepts connections at http://[::1]:9000; if the service runs elsewhere, point -m or "
     "QUORVANE_URL at it"},
    // Two settings give the same URL: both are named.
    // Two settings give the same URL: both are named. It is the reader's built-in one, which nothing
    // moved: the development platform, the settings and a login are the ways out.
    {"refused, two settings give the built-in URL",
     {Kind::ConnectionRefused, "http://localhost:8904/channels/c/messages", ""},
     "nothing accepts connections at http://localhost:8904, the built-in address, and no other is set: to "
     "try the client, start quorvane-devserver and source the export lines it prints; otherwise point "
     "QUORVANE_READER_URL or QUORVANE_BOOTSTRAP_URL at the platform, or log in with quorvane-cli auth "
     "login"},
    // The base URL is moved (to [::1]:9000): the built-in one is nobody's setting.
    {"refused, the built-in base URL moved",
     {Kind::ConnectionRefused, "http://localhost/version", ""},
     "nothing accepts connections at http://localhost (port 80)"},
    // A URL no setting gives (where a redirect led): no setting named; no port: the scheme's.
    {"refused, no setting gives the URL",
     {Kind::ConnectionRefused, "https://elsewhere.example/x", ""},
     "nothing accepts connections at https://elsewhere.example (port 443)"},
    // "http://localhost" is not the start of "http://localhost:8905".
    {"plain HTTP, a port no setting has",
     {Kind::PlainHTTP, "https://localhost:8905/", ""},
     "https://localhost:8905 answers in plain HTTP, not HTTPS"},
    {"no cause", {Kind::None, "http://localhost", ""}, ""},
    // Rows that need an argument of a kind the command does not take give no hint.
    {"unauthorized, no token argument", {Kind::Unauthorized, "", ""}, ""},
    {"invalid JSON, no document argument", {Kind::InvalidJSON, "", "x"}, ""},
};

class HintText : public testing::TestWithParam<HintTextRow> {};

TEST_P(HintText, NamesTheSettingOfTheURLAndNoCredentials) {
    const HintTextRow& c = GetParam();
    sdk::Config config = cli::DefaultConfig();
    config.BaseURL = "http://ops:" + std::string(kPassword) + "@[::1]:9000/";
    config.ReaderURL = "http://localhost:8904";
    config.BootstrapURL = "http://localhost:8904";
    const cli::HintContext ctx{.config = &config};
    EXPECT_EQ(cli::hint(c.cause, ctx), c.text);
    EXPECT_EQ(cli::hint(c.cause, ctx).find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Hints, HintText, testing::ValuesIn(kHintTextRows), [](const auto& info) {
    return rowName(kHintTextRows, info.index, [](const HintTextRow& r) { return r.name; });
});

} // namespace
} // namespace qv::test
