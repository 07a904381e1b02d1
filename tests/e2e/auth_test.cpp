// Saved logins against the development platform: log in once and leave the token out, twenty
// logins at once over two profiles, and a login that expired.
#include "pkg/config/config.h"
#include "tests/e2e/journey.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

// The client at a devserver, its logins in a file of the test's own; no URL on the command line,
// so each command goes where the profile says.
struct LoggedIn {
    TempDir dir;
    std::string file = (dir.path() / "config.json").string();
    std::vector<std::pair<std::string, std::string>> env;

    explicit LoggedIn(const DevServer& dev)
        : env{{"QUORVANE_CONFIG", file},
              {"QUORVANE_URL", dev.url()},
              {"QUORVANE_READER_URL", dev.reader_url()},
              {"QUORVANE_BOOTSTRAP_URL", dev.bootstrap_url()}} {}

    RunResult run(const std::vector<std::string>& args, std::string in = "") const {
        return run_cli(args, {.env = env, .stdin_text = std::move(in)});
    }
    std::string created(const std::vector<std::string>& args) const {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << Cli::describe(args) << "\n" << r.out << r.err;
        auto at = r.out.find("created: ");
        if (at == std::string::npos) return "";
        at += 9;
        return r.out.substr(at, r.out.find('\n', at) - at);
    }
    config::File saved() const {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        auto f = config::parse(text.str(), file);
        EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
        return f.value_or(config::File{});
    }
};

TEST(AuthJourney, LogInOnceThenLeaveTheTokenOut) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    LoggedIn cli(dev);
    ASSERT_EQ(cli.run({"users", "create", "me@example.com", "12345678"}).exit_code, 0);
    auto login = cli.run({"auth", "login", "me@example.com", "--password-stdin"}, "12345678\n");
    ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
    const std::string thing = cli.created({"things", "create", R"({"name":"lamp"})"});
    const std::string channel = cli.created({"channels", "create", R"({"name":"c"})"});
    ASSERT_FALSE(thing.empty());
    ASSERT_FALSE(channel.empty());
    EXPECT_EQ(cli.run({"things", "connect", thing, channel}).out, "\nok\n\n");
    auto all = cli.run({"things", "get", "all", "-F", "tsv", "--fields", "id,name"});
    EXPECT_EQ(all.out, "id\tname\n" + thing + "\tlamp\n");
    auto status = cli.run({"auth", "status", "-F", "tsv", "--fields", "profile,email,accepted"});
    EXPECT_EQ(status.out, "profile\temail\taccepted\ndefault\tme@example.com\ttrue\n");
    // The token that `auth token` prints is the one saved, and works on the command line too.
    auto token = cli.run({"auth", "token"});
    ASSERT_EQ(token.exit_code, 0);
    EXPECT_EQ(token.out, cli.saved().find("default")->Token + "\n");
}

// Twenty logins at once, ten to each of two profiles: both are saved and the file stays whole.
TEST(AuthJourney, LoginsAtOnceLoseNothing) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    LoggedIn cli(dev);
    ASSERT_EQ(cli.run({"users", "create", "a@example.com", "12345678"}).exit_code, 0);
    ASSERT_EQ(cli.run({"users", "create", "b@example.com", "87654321"}).exit_code, 0);
    std::vector<std::thread> runs;
    std::vector<RunResult> results(20);
    for (std::size_t i = 0; i < results.size(); ++i)
        runs.emplace_back([&, i] {
            const bool a = i % 2 == 0;
            results[i] = cli.run({"auth", "login", a ? "a@example.com" : "b@example.com", "--password-stdin",
                                  "--profile", a ? "pa" : "pb"},
                                 a ? "12345678\n" : "87654321\n");
        });
    for (auto& t : runs)
        t.join();
    for (const RunResult& r : results)
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const config::File f = cli.saved();
    ASSERT_EQ(f.Profiles.size(), 2u);
    ASSERT_NE(f.find("pa"), nullptr);
    ASSERT_NE(f.find("pb"), nullptr);
    EXPECT_EQ(f.find("pa")->User, "a@example.com");
    EXPECT_EQ(f.find("pb")->User, "b@example.com");
    // Each saved token is the user's own.
    auto b = cli.run({"users", "get", "--profile", "pb", "-F", "tsv", "--fields", "email"});
    EXPECT_EQ(b.out, "email\nb@example.com\n");
}

TEST(AuthJourney, AnExpiredLoginSaysToLogInAgain) {
    DevServer dev({.args = {"--token-lifetime", "1s"}});
    ASSERT_TRUE(dev.running());
    LoggedIn cli(dev);
    ASSERT_EQ(cli.run({"users", "create", "me@example.com", "12345678"}).exit_code, 0);
    ASSERT_EQ(cli.run({"auth", "login", "me@example.com", "--password-stdin"}, "12345678\n").exit_code, 0);
    // Wait (at most ten seconds) until the service no longer accepts the login.
    RunResult r;
    for (int i = 0; i < 40; ++i) {
        r = cli.run({"things", "get", "all"});
        if (r.exit_code != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\nfailed to fetch entity : 401 Unauthorized\n\n");
    EXPECT_EQ(r.err,
              "service: token expired\n"
              "hint: the saved login of profile \"default\" was not accepted (it may have expired); log in "
              "again with quorvane-cli auth login\n");
}

} // namespace
} // namespace qv::test
