// The file of saved logins on its own: its text read back as written, where it is, and changes that
// follow a link, wait for the lock, or leave the file as it was.
#include "pkg/config/config.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::config {
namespace {

std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What is written reads back the same, texts with quotes, backslashes, controls and non-ASCII
// included, and prints indented with sorted keys for people to edit.
TEST(ConfigFile, ReadsBackWhatItWrites) {
    File f{.Current = "work",
           .Profiles = {Profile{.Name = "work",
                                .URL = "https://iot.example.com:8443/api",
                                .ReaderURL = "https://iot.example.com/reader",
                                .BootstrapURL = "https://iot.example.com/bootstrap",
                                .Insecure = true,
                                .User = "Jürgen \"J\" \\ <j@example.com>\t",
                                .Token = "a.b-c_d"},
                        Profile{.Name = "home"}}};
    const std::string text = config::text(f);
    EXPECT_EQ(text.substr(0, 24), "{\n  \"current\": \"work\",\n ");
    EXPECT_EQ(text.back(), '\n');
    auto back = parse(text, "f");
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->Profiles.size(), 2u);
    const Profile& p = back->Profiles[0];
    EXPECT_EQ(back->Current, "work");
    EXPECT_EQ(p.URL, "https://iot.example.com:8443/api");
    EXPECT_EQ(p.Insecure, true);
    EXPECT_EQ(p.User, "Jürgen \"J\" \\ <j@example.com>\t");
    EXPECT_EQ(p.Token, "a.b-c_d");
    EXPECT_EQ(back->Profiles[1].Insecure, std::nullopt);
    EXPECT_EQ(config::text(*back), text);
    // Keys match without regard to case, as every record of the program reads them.
    auto upper = parse(R"({"Current": "x", "PROFILES": [{"Name": "x", "TOKEN": "t"}]})", "f");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->find("x")->Token, "t");
}

TEST(ConfigFile, IsFoundWhereTheEnvironmentSays) {
    EXPECT_EQ(filePath("/tmp/c.json", "/x", "/home/me"), "/tmp/c.json");
    EXPECT_EQ(filePath("", "/x", "/home/me"), "/x/quorvane/config.json");
    EXPECT_EQ(filePath("", "relative", "/home/me"), "/home/me/.config/quorvane/config.json");
    EXPECT_EQ(filePath("", "", "/home/me/"), "/home/me/.config/quorvane/config.json");
    EXPECT_EQ(filePath("", "", ""), "");
    EXPECT_TRUE(validName("prod-2.eu_west"));
    for (const char* bad : {"", "a b", "a/b", "-\n", "x\"y"})
        EXPECT_FALSE(validName(bad)) << bad;
    EXPECT_FALSE(validName(std::string(65, 'a')));
}

// A link to the file (kept with other dotfiles, say) stays a link: its target is replaced.
TEST(ConfigFile, AChangeFollowsALink) {
    test::TempDir dir;
    const auto target = dir.path() / "dotfiles" / "quorvane.json";
    std::filesystem::create_directories(target.parent_path());
    dir.write("dotfiles/quorvane.json", R"({"profiles": [{"name": "a", "token": "t"}]})");
    ::chmod(target.c_str(), 0600);
    const auto link = dir.path() / "config.json";
    std::filesystem::create_symlink(target, link);
    ASSERT_FALSE(update(link.string(), [](File& f) {
        f.Current = "a";
        return Error{};
    }));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    auto now = load(link.string());
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->Current, "a");
    EXPECT_EQ((*now)->find("a")->Token, "t");
}

// A run that holds the lock keeps the others waiting; past the wait, the change is refused and the
// file left as it was. An error of the change leaves it too.
TEST(ConfigFile, AChangeWaitsForTheLockAndFailsWhole) {
    test::TempDir dir;
    const auto path = dir.path() / "config.json";
    ASSERT_FALSE(update(path.string(), [](File& f) {
        f.Profiles.push_back(Profile{.Name = "a"});
        return Error{};
    }));
    const std::string before = contents(path);
    int held = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Error e = update(
        path.string(),
        [](File& f) {
            f.Current = "a";
            return Error{};
        },
        std::chrono::milliseconds(50));
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("another run has been changing " + path.string()), std::string::npos) << e.text();
    ::close(held);
    Error refused = update(path.string(), [](File& f) {
        f.Profiles.clear();
        return errors::PlainError("no");
    });
    EXPECT_EQ(refused.text(), "no");
    EXPECT_EQ(contents(path), before);
    // No temporary file is left behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 2u); // the file and its lock
}

} // namespace
} // namespace qv::config
