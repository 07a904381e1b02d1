// Saved logins, in process against two recording servers: the token left out and where it comes
// from (the command line, QUORVANE_TOKEN, the profile), the saved token withheld from other URLs,
// the profile chosen, the file refused when others may read it or it does not parse, and the auth
// commands that read the file. Logging in reads standard input, so it takes a process.
#include "pkg/config/config.h"
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace qv::test {
namespace {

// A file with one profile, "default", at the server {url}, holding the token SAVED.
const std::string kSaved = R"({"current": "default", "profiles": [
  {"name": "default", "url": "{url}", "reader_url": "{url}", "bootstrap_url": "{url}", "token": "SAVED",
   "user": "me@example.com"}]})";
// Two profiles: "a" at {other} (current), "b" at {url}.
const std::string kTwo = R"({"current": "a", "profiles": [
  {"name": "a", "url": "{other}", "reader_url": "{other}", "bootstrap_url": "{other}", "token": "A"},
  {"name": "b", "url": "{url}", "reader_url": "{url}", "bootstrap_url": "{url}", "token": "B"}]})";

const std::string kUser = "\n{\n  \"email\": \"me@example.com\"\n}\n\n";
// The usage line that users get prints on standard output when no token can be found or used. Rows
// pair it with exit code 1, and with a hint on standard error when a profile could have supplied
// the token.
const std::string kGetUsage = "\nusage: get <user_auth_token>\n\n";

// One row of the table: what the run is given, and what it must print and send. The rows use
// designated initializers, which C++ accepts only in the order the members are declared, so a new
// field needs a default and a place that fits the rows already written.
struct AuthCase {
    std::string name;
    std::string file; // the file of saved logins ("": none); {url} and {other} name the two servers
    // Arguments without the program name. The marks are filled in here too, so a row can write -m
    // {other}.
    std::vector<std::string> args;
    // Variables added to the four that every row gets. Their values may hold marks.
    std::vector<std::pair<std::string, std::string>> env = {};
    std::optional<std::string> auth = std::nullopt; // what {url} hears in Authorization (nullopt: no request)
    // All of standard output, compared exactly once the marks are filled in. Failure messages and
    // usage lines belong here; err is for the hints.
    std::string out = "";
    std::string err = "";
    int exit = 0;
    // Given by both servers to whatever they are asked, so a request that goes to the wrong one
    // still gets a normal answer and is caught by the header checks.
    Reply reply = json_reply(200, R"({"email":"me@example.com"})");
    // Permissions the file gets before the run, in octal. Without a file the field has no effect.
    unsigned mode = 0600;
    std::optional<std::string> otherAuth = std::nullopt; // what {other} hears (nullopt: nothing)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AuthCase. Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const AuthCase& c, std::ostream* os) {
    *os << c.name;
}

std::string fill(std::string s, const std::map<std::string, std::string>& marks) {
    for (const auto& [mark, value] : marks)
        for (std::size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, mark.size(), value);
    return s;
}

// Builds one hint as it appears on standard error. Marks in the text are left alone here and
// filled in by the test, once the addresses are known.
std::string hint(const std::string& text) {
    return "hint: " + text + "\n";
}

// The rows copy kSaved, kTwo, kUser and kGetUsage while the program starts up, and such constants
// are built in the order they stand in the file, so the table must stay below them. Leaving out
// both .auth and .otherAuth is itself a claim: in the row that gives -m {other} with the login
// saved for {url}, neither server may hear a request, and the output is the usage line plus a
// hint.
const std::vector<AuthCase> kCases = {
    // Where the token of a command that leaves it out comes from.
    {.name = "the saved token", .file = kSaved, .args = {"users", "get"}, .auth = "SAVED", .out = kUser},
    {.name = "a token on the command line wins",
     .file = kSaved,
     .args = {"users", "get", "T"},
     .auth = "T",
     .out = kUser},
    {.name = "QUORVANE_TOKEN before the saved one",
     .file = kSaved,
     .args = {"users", "get"},
     .env = {{"QUORVANE_TOKEN", "ENV"}},
     .auth = "ENV",
     .out = kUser},
    {.name = "QUORVANE_TOKEN without a file",
     .args = {"users", "get", "-m", "{url}"},
     .env = {{"QUORVANE_TOKEN", "ENV"}},
     .auth = "ENV",
     .out = kUser},
    {.name = "QUORVANE_TOKEN goes to the URL in force",
     .file = kSaved,
     .args = {"users", "get", "-m", "{other}"},
     .env = {{"QUORVANE_TOKEN", "ENV"}},
     .out = kUser,
     .otherAuth = "ENV"},
    {.name = "no file and no token: the usage line alone",
     .args = {"users", "get", "-m", "{url}"},
     .out = kGetUsage,
     .exit = 1},
    {.name = "a profile without a login",
     .file = R"({"profiles": [{"name": "default", "url": "{url}"}]})",
     .args = {"users", "get"},
     .out = kGetUsage,
     .err = hint(
         "log in with quorvane-cli auth login (profile \"default\"), and the user token may be left out"),
     .exit = 1},
    {.name = "a bootstrap user token",
     .file = kSaved,
     .args = {"bootstrap", "view", "t1"},
     .auth = "SAVED",
     .out = "\n{}\n\n",
     .reply = json_reply(200, "{}")},
    {.name = "things get all",
     .file = kSaved,
     .args = {"things", "get", "all"},
     .auth = "SAVED",
     .out = "\n{\n  \"limit\": 100,\n  \"offset\": 0,\n  \"things\": [],\n  \"total\": 0\n}\n\n",
     .reply = json_reply(200, R"({"total":0,"offset":0,"limit":100,"things":[]})")},
    {.name = "a thing key is never filled in",
     .file = kSaved,
     .args = {"messages", "send", "c1", "{}"},
     .out = "\nusage: send <channel_id>[.<subtopic>...] <JSON_string> <thing_key>\n\n",
     .exit = 1},
    // The saved token goes only where it was issued.
    {.name = "-m elsewhere: the saved token stays",
     .file = kSaved,
     .args = {"users", "get", "-m", "{other}"},
     .out = kGetUsage,
     .err = hint(
         "the saved login of profile \"default\" is for {url}, and its token goes nowhere else; give the "
         "token, or log in with quorvane-cli auth login"),
     .exit = 1},
    {.name = "QUORVANE_READER_URL elsewhere: the saved token stays",
     .file = kSaved,
     .args = {"users", "get"},
     .env = {{"QUORVANE_READER_URL", "{other}"}},
     .out = kGetUsage,
     .err = hint(
         "the saved login of profile \"default\" is for {url}, and its token goes nowhere else; give the "
         "token, or log in with quorvane-cli auth login"),
     .exit = 1},
    {.name = "a token given goes to -m elsewhere",
     .file = kSaved,
     .args = {"users", "get", "T", "-m", "{other}"},
     .out = kUser,
     .otherAuth = "T"},
    // The profile in use.
    {.name = "the current profile", .file = kTwo, .args = {"users", "get"}, .out = kUser, .otherAuth = "A"},
    {.name = "--profile",
     .file = kTwo,
     .args = {"users", "get", "--profile", "b"},
     .auth = "B",
     .out = kUser},
    {.name = "QUORVANE_PROFILE",
     .file = kTwo,
     .args = {"users", "get"},
     .env = {{"QUORVANE_PROFILE", "b"}},
     .auth = "B",
     .out = kUser},
    {.name = "--profile wins over QUORVANE_PROFILE",
     .file = kTwo,
     .args = {"users", "get", "--profile", "a"},
     .env = {{"QUORVANE_PROFILE", "b"}},
     .out = kUser,
     .otherAuth = "A"},
    {.name = "a profile name that is none",
     .file = kTwo,
     .args = {"users", "get", "--profile", "a b"},
     .out = "\ninvalid profile name \"a b\" in --profile: a name is 1 to 64 letters, digits, '.', '_' or "
            "'-'\n\n",
     .exit = 1},
    // The service refuses the saved token.
    {.name = "a saved token refused",
     .file = kSaved,
     .args = {"users", "get"},
     .auth = "SAVED",
     .out = "\nfailed to fetch entity : 401 Unauthorized\n\n",
     .err = hint(
         "the saved login of profile \"default\" was not accepted (it may have expired); log in again with "
         "quorvane-cli auth login"),
     .exit = 1,
     .reply = {.status = 401}},
    {.name = "a saved token with a line break",
     .file =
         R"({"profiles": [{"name": "default", "url": "{url}", "reader_url": "{url}", "bootstrap_url": "{url}",
                 "token": "A\nB"}]})",
     .args = {"users", "get"},
     .out = "\ninvalid value for header Authorization: it contains a line break or NUL character\n\n",
     .exit = 1},
    // A file that cannot be used: nothing is sent.
    {.name = "a file others may read",
     .file = kSaved,
     .args = {"users", "get"},
     .out =
         "\n{dir}/config.json may be used by group or others (mode 0644), and it holds tokens, so it is not "
         "read; make it yours alone with chmod 600 {dir}/config.json\n\n",
     .exit = 1,
     .mode = 0644},
    {.name = "a file the group may write",
     .file = kSaved,
     .args = {"users", "get", "T", "-m", "{url}"},
     .out =
         "\n{dir}/config.json may be used by group or others (mode 0620), and it holds tokens, so it is not "
         "read; make it yours alone with chmod 600 {dir}/config.json\n\n",
     .exit = 1,
     .mode = 0620},
    {.name = "a malformed file",
     .file = "{\"current\": \"default\",\n  \"profiles\": [}\n",
     .args = {"users", "get"},
     .out = "\n{dir}/config.json: not a valid configuration file: invalid character '}' at line 2, column "
            "16\n\n",
     .exit = 1},
    {.name = "a profile of the wrong kind",
     .file = R"({"profiles": [{"name": "default"}, {"name": "x", "token": 5}]})",
     .args = {"users", "get"},
     .out =
         "\n{dir}/config.json: not a valid configuration file: profile 2: key \"token\": expected a string, "
         "found a number\n\n",
     .exit = 1},
    {.name = "two profiles of one name",
     .file = R"({"profiles": [{"name": "a"}, {"name": "a"}]})",
     .args = {"users", "get"},
     .out = "\n{dir}/config.json: not a valid configuration file: profile 2: the name \"a\" is taken by "
            "profile 1\n\n",
     .exit = 1},
    {.name = "a saved URL that is none",
     .file = R"({"profiles": [{"name": "default", "url": "ftp://x", "token": "SAVED"}]})",
     .args = {"users", "get"},
     .out =
         "\n{dir}/config.json: profile \"default\": key \"url\": expected a URL that begins with http:// or "
         "https:// and names a host\n\n",
     .exit = 1},
    // The auth commands that read the file.
    {.name = "auth token", .file = kSaved, .args = {"auth", "token"}, .out = "SAVED\n"},
    {.name = "auth token in a format",
     .file = kSaved,
     .args = {"auth", "token", "-F", "ndjson"},
     .out = "{\"token\":\"SAVED\"}\n"},
    {.name = "auth token without a login",
     .args = {"auth", "token"},
     .out = "\nprofile \"default\" has no saved login\n\n",
     .err = hint(
         "log in with quorvane-cli auth login (profile \"default\"), and the user token may be left out"),
     .exit = 1},
    {.name = "auth status",
     .file = kSaved,
     .args = {"auth", "status"},
     .auth = "SAVED",
     .out = "\n{\n  \"accepted\": true,\n  \"bootstrap_url\": \"{url}\",\n  \"email\": \"me@example.com\",\n"
            "  \"insecure\": false,\n  \"profile\": \"default\",\n  \"reader_url\": \"{url}\",\n  \"url\": "
            "\"{url}\"\n}\n\n"},
    {.name = "auth status refused",
     .file = kSaved,
     .args = {"auth", "status"},
     .auth = "SAVED",
     .out = "\n{\n  \"accepted\": false,\n  \"bootstrap_url\": \"{url}\",\n  \"insecure\": false,\n"
            "  \"profile\": \"default\",\n  \"reader_url\": \"{url}\",\n  \"url\": \"{url}\"\n}\n\n"
            "\nfailed to fetch entity : 401 Unauthorized\n\n",
     .err = hint(
         "the saved login of profile \"default\" was not accepted (it may have expired); log in again with "
         "quorvane-cli auth login"),
     .exit = 1,
     .reply = {.status = 401}},
    {.name = "auth status elsewhere",
     .file = kSaved,
     .args = {"auth", "status", "-m", "{other}"},
     .out = "\nthe saved login of profile \"default\" is for other URLs than those in force\n\n",
     .err = hint(
         "the saved login of profile \"default\" is for {url}, and its token goes nowhere else; give the "
         "token, or log in with quorvane-cli auth login"),
     .exit = 1},
    {.name = "auth status --all",
     .file = kTwo,
     .args = {"auth", "status", "--all", "-F", "tsv", "--fields", "name,current,logged_in,url"},
     .out = "name\tcurrent\tlogged_in\turl\na\ttrue\ttrue\t{other}\nb\tfalse\ttrue\t{url}\n"},
    {.name = "auth status --all, its default columns",
     .file = kTwo,
     .args = {"auth", "status", "--all", "-F", "tsv"},
     .out = "name\tcurrent\tlogged_in\tuser\turl\na\ttrue\ttrue\t\t{other}\nb\tfalse\ttrue\t\t{url}\n"},
    {.name = "auth status --all without a file", .args = {"auth", "status", "--all"}, .out = "\n[]\n\n"},
    {.name = "auth switch to a profile that is none",
     .file = kTwo,
     .args = {"auth", "switch", "c"},
     .out =
         "\nthere is no profile \"c\" in {dir}/config.json; quorvane-cli auth login --profile c makes it\n\n",
     .exit = 1},
    {.name = "auth logout without a login",
     .file = R"({"profiles": [{"name": "default", "url": "{url}"}]})",
     .args = {"auth", "logout"},
     .out = "\nprofile \"default\" has no saved login\n\n",
     .err = hint(
         "log in with quorvane-cli auth login (profile \"default\"), and the user token may be left out"),
     .exit = 1},
    {.name = "auth login with a password",
     .file = kSaved,
     .args = {"auth", "login", "me@example.com", "secret"},
     .out = "\nusage: login [<username>]\n\n",
     .err = hint("a password is never taken from the command line: type it when asked, or pipe it in with "
                 "--password-stdin"),
     .exit = 1},
};

// Holds no state. Each row builds its own servers and directory in the test body, so rows do not
// depend on each other or on their order.
class Auth : public testing::TestWithParam<AuthCase> {};

// Sets up the servers and the file, runs the command in process, then checks three things: what
// was printed, what each server heard, and that the file is unchanged.
TEST_P(Auth, Cases) {
    const AuthCase& c = GetParam();
    // Two servers, so that a token sent to the wrong address is recorded instead of being lost in
    // a failed connection.
    RecordingServer srv, other;
    // Both servers answer alike, so the output cannot tell which one was asked. Only the checks on
    // their requests can.
    srv.otherwise(c.reply);
    other.otherwise(c.reply);
    TempDir dir;
    // Used even when the row has no file. QUORVANE_CONFIG then names a path in the fresh directory
    // where nothing exists, which keeps the logins of whoever runs the tests out of the result.
    const std::string path = (dir.path() / "config.json").string();
    // The addresses and the directory are known only at run time, which is why the table is
    // written with marks.
    const std::map<std::string, std::string> marks = {
        {"{url}", srv.url()}, {"{other}", other.url()}, {"{dir}", dir.path().string()}};
    // The exact text written, kept for the comparison at the end.
    std::string before;
    if (!c.file.empty()) {
        before = fill(c.file, marks);
        // The mode is set after writing, by chmod, because a mode given at creation is cut down by
        // the umask: with a umask of 022, 0620 would become 0600 and the row about a file the
        // group may write would test nothing.
        dir.write("config.json", before);
        ::chmod(path.c_str(), c.mode);
    }
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(fill(a, marks));
    // The settings each row starts from: the file in the temporary directory, and the three
    // address variables set to empty.
    AppOptions opts{.env = {{"QUORVANE_CONFIG", path},
                            {"QUORVANE_URL", ""},
                            {"QUORVANE_READER_URL", ""},
                            {"QUORVANE_BOOTSTRAP_URL", ""}}};
    // Appended after the settings above, so the order counts. The row that sets
    // QUORVANE_READER_URL has that name in the list twice, first empty and then {other}, and it
    // expects the later value to be in force.
    for (const auto& [k, v] : c.env)
        opts.env.emplace_back(k, fill(v, marks));
    // No address is set on the client here. Where a request goes must follow from the arguments,
    // the variables and the file, which is what the rows are about.
    auto r = run_app(args, realSDK(), opts);
    EXPECT_EQ(r.out, fill(c.out, marks));
    EXPECT_EQ(r.err, fill(c.err, marks));
    EXPECT_EQ(r.exit_code, c.exit);
    // Checks one server. No expected value means no request at all, which is stricter than a
    // request without the header. The message reads front() only when the check fails, and then
    // there is at least one request.
    const auto heard = [](const RecordingServer& s, const std::optional<std::string>& auth) {
        if (!auth) {
            EXPECT_TRUE(s.requests().empty()) << s.requests().front().target;
            return;
        }
        EXPECT_EQ(s.only_request().header("Authorization"), auth);
    };
    // Both servers are checked in every row, so a row that names only otherAuth also claims that
    // {url} heard nothing.
    heard(srv, c.auth);
    heard(other, c.otherAuth);
    // Only the commands that change it write the file.
    if (!c.file.empty()) {
        // Compares the bytes, so even a rewrite with the same meaning but other spacing fails.
        // This covers the rows where auth switch, auth logout and auth login end in an error: they
        // must leave the file alone as well.
        std::ifstream in(path, std::ios::binary);
        std::stringstream now;
        now << in.rdbuf();
        EXPECT_EQ(now.str(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(SavedLogins, Auth, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AuthCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, while the rows' names hold spaces, colons and dashes, so the
                             // name goes through rowName and is not used as it is.
                             return rowName(kCases, info.index, [](const AuthCase& c) { return c.name; });
                         });

// ---- the commands that change the file ----

config::File readFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives empty text here, so a missing file shows up in the checks
    // that follow and not at this line.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Uses the program's own parser, so the tests look at the fields a later command would see.
    // The path is passed for use with the parse result.
    auto f = config::parse(text.str(), path.string());
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
    // ASSERT cannot be used in a function that returns a value, so after a parse failure the test
    // goes on with an empty File. A caller that indexes Profiles must check its size first.
    return f.value_or(config::File{});
}

unsigned modeOf(const std::filesystem::path& path) {
    // Zeroed, so that a failed stat gives mode 0 and not whatever was in memory.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file with
    // st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

// GoogleTest makes a new object for each test, so each starts with a server that has heard nothing
// and no saved file. Within one test, runs share both, and a login made by one run is there for
// the next.
struct LoginFixture : testing::Test {
    RecordingServer srv;
    TempDir dir;
    // Built from dir, so it must be declared after it. The quorvane directory does not exist at
    // first: a login has to create it, or the test does when it needs a file in place beforehand.
    std::filesystem::path path = dir.path() / "quorvane" / "config.json";

    RunResult run(std::vector<std::string> args, std::string in = "") {
        // Starts a process for each call, so nothing but the file carries over between calls. The
        // address variables are unset, since one set where the tests run could take the place of
        // the -m or saved address being tested.
        return run_cli(args, {.env = {{"QUORVANE_CONFIG", path.string()}},
                              .unset_env = {"QUORVANE_URL", "QUORVANE_READER_URL", "QUORVANE_BOOTSTRAP_URL"},
                              .stdin_text = std::move(in)});
    }
};

// Follows one file through a login, a command that uses it, a second login, a switch and a logout.
// Each step needs the file as the one before left it, so the order matters.
TEST_F(LoginFixture, SavesTheTokenWithTheURLsAndNeverThePassword) {
    srv.on("POST", "/tokens", json_reply(201, R"({"token":"NEW"})"));
    // The input ends in a line break that is not part of the password: the body checked below
    // holds pa55word alone.
    auto r =
        run({"auth", "login", "me@example.com", "--password-stdin", "-m", srv.url(), "-i"}, "pa55word\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\nok\n\n");
    // The account of what was saved, and where, goes to standard error, so standard output keeps
    // the plain ok.
    EXPECT_EQ(r.err, "logged in to " + srv.url() + " as me@example.com (profile \"default\", saved in " +
                         path.string() + ")\n");
    // Has to come before the later commands, while the login is still the only request.
    EXPECT_EQ(srv.only_request().body, R"({"email":"me@example.com","password":"pa55word"})");
    const config::File f = readFile(path);
    EXPECT_EQ(f.Current, "default");
    // An ASSERT, because the lines below index the first profile.
    ASSERT_EQ(f.Profiles.size(), 1u);
    EXPECT_EQ(f.Profiles[0].Token, "NEW");
    EXPECT_EQ(f.Profiles[0].URL, srv.url());
    // Only -m was given, so the reader address is the one the program falls back on. It is saved
    // too, and a later command finds a full set of addresses in the profile.
    EXPECT_EQ(f.Profiles[0].ReaderURL, "http://localhost:8904");
    EXPECT_EQ(f.Profiles[0].Insecure, true);
    // The mode that reading demands: the table above shows 0644 and 0620 refused, so a login that
    // saved with a wider mode would lock itself out.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    // Searches the raw text and not the parsed fields, so the password would be found under
    // whatever key it had been written.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("pa55word"), std::string::npos);

    // Then a command without its token, at the saved URL, and a second profile beside the first.
    srv.on("GET", "/users", json_reply(200, R"({"email":"me@example.com"})"));
    // Neither a token nor -m is given, so both come from the saved profile.
    EXPECT_EQ(run({"users", "get"}).out, kUser);
    // The login is still in the list of requests, so this takes the last one.
    EXPECT_EQ(srv.requests().back().header("Authorization"), "NEW");
    auto second =
        run({"auth", "login", "you@example.com", "--password-stdin", "-m", srv.url(), "--profile", "two"},
            "pw\n");
    EXPECT_EQ(second.exit_code, 0) << second.err;
    // A login with a new profile name adds an entry, and the next check shows that it does not
    // make that profile the current one. That takes auth switch. The server gives both logins the
    // token NEW, so up to here the tokens do not tell the profiles apart.
    EXPECT_EQ(readFile(path).Profiles.size(), 2u);
    EXPECT_EQ(readFile(path).Current, "default");
    EXPECT_EQ(run({"auth", "switch", "two"}).out, "\nok\n\n");
    EXPECT_EQ(readFile(path).Current, "two");
    // Without --profile, logout acts on the current profile, which is two since the switch. It
    // clears that token and keeps the entry, and the login of default stays.
    EXPECT_EQ(run({"auth", "logout"}).out, "\nok\n\n");
    const config::File after = readFile(path);
    EXPECT_EQ(after.find("two")->Token, "");
    EXPECT_EQ(after.find("two")->URL, srv.url()); // the URLs stay
    EXPECT_EQ(after.find("default")->Token, "NEW");
}

TEST_F(LoginFixture, AFailedLoginLeavesTheFileAsItWas) {
    srv.on("POST", "/tokens", json_reply(401, R"({"error":"wrong email or password"})"));
    // No login has run yet to create the directory, so the test does it before putting a file
    // there.
    std::filesystem::create_directories(path.parent_path());
    const std::string before = fill(kSaved, {{"{url}", srv.url()}});
    // The same file as path, written relative to the temporary directory. The chmod that follows
    // matters: with a wider mode the command would stop at the permissions and never reach the
    // login being tested.
    dir.write("quorvane/config.json", before);
    ::chmod(path.c_str(), 0600);
    auto r = run({"auth", "login", "me@example.com", "--password-stdin", "-m", srv.url()}, "wrong\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\nfailed to create entity : 401 Unauthorized\n\n");
    // The service's own explanation comes first, then a hint about the username and password. It
    // differs from the hint for a refused saved token, because here the credentials were just
    // typed in.
    EXPECT_EQ(r.err,
              "service: wrong email or password\n"
              "hint: the service did not accept the username and password; check them and log in again\n");
    std::ifstream in(path, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), before);
}

TEST_F(LoginFixture, AMalformedFileIsNeverOverwritten) {
    std::filesystem::create_directories(path.parent_path());
    dir.write("quorvane/config.json", "{\"profiles\": [\n");
    ::chmod(path.c_str(), 0600);
    // The saved file is checked before the password goes anywhere: the login fails with no request
    // sent, so no token is issued that could not be stored.
    auto r = run({"auth", "login", "me@example.com", "--password-stdin", "-m", srv.url()}, "pw\n");
    EXPECT_EQ(r.exit_code, 1);
    // Matches only the start of the message. The details of the syntax error are left to the table
    // above.
    EXPECT_NE(r.out.find(path.string() + ": not a valid configuration file: "), std::string::npos) << r.out;
    EXPECT_TRUE(srv.requests().empty());
    std::ifstream in(path, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), "{\"profiles\": [\n");
}

TEST_F(LoginFixture, AURLWithAPasswordIsNotSaved) {
    const std::string url = "http://admin:s3cret@" + srv.url().substr(7);
    auto r = run({"auth", "login", "me@example.com", "--password-stdin", "-m", url}, "pw\n");
    EXPECT_EQ(r.exit_code, 1);
    // The message names the address without repeating what it complains about: admin:s3cret is
    // replaced as a whole by [redacted].
    EXPECT_EQ(r.out,
              "\nthe URL http://[redacted]@" + srv.url().substr(7) +
                  " holds a user name or password, which a login does not save; give it without them\n\n");
    // Refused before anything happens: no login is sent, and no file is created.
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LoginFixture, APasswordIsAskedForOnlyOnATerminal) {
    // The password is there on standard input, but without --password-stdin it is not read. Input
    // that is no terminal ends the command with advice instead of a prompt.
    auto r = run({"auth", "login", "me@example.com", "-m", srv.url()}, "pw\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "\nstandard input is not a terminal, so the password cannot be asked for; pipe it in with "
              "--password-stdin\n\n");
    // A lone line break counts as an empty password once the line ending is taken off.
    auto empty = run({"auth", "login", "me@example.com", "--password-stdin", "-m", srv.url()}, "\n");
    EXPECT_EQ(empty.out, "\nempty password on standard input\n\n");
    // Holds for both runs above, since they share the server and the path.
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace qv::test
