// JSON arguments: the document itself, "-" for standard input, "@PATH" for a file; read failures
// name what could not be read. And `messages send`, which takes its message byte for byte.
#include "cli/cli.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace qv::cli {
namespace {

using test::TempDir;

// Standard input of this process replaced by a file for the life of the object.
class StdinFrom {
  public:
    explicit StdinFrom(const std::filesystem::path& p) : saved_(::dup(STDIN_FILENO)) {
        int fd = ::open(p.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

  private:
    int saved_;
};

const std::string kDoc = "{\"name\":\"lamp\",\"metadata\":{\"room\":\"hall\",\"n\":7}}\n";

TEST(JSONArgument, ReadsTheDocumentFromTheLineAFileOrStandardInput) {
    TempDir dir;
    auto file = dir.write("thing.json", kDoc);
    auto input = dir.write("stdin.json", kDoc);
    for (std::string arg : {std::string(kDoc), "@" + file.string(), std::string("-")}) {
        SCOPED_TRACE(arg);
        std::optional<StdinFrom> in;
        in.emplace(input);
        auto text = argDocument(arg, 0);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, kDoc); // byte for byte, the newline included
        in.emplace(input);      // standard input again from its start
        auto t = decodeArg<sdk::Thing>(arg, 0);
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(t->Name, "lamp");
        EXPECT_EQ(t->Metadata.text(), R"({"room":"hall","n":7})");
    }
}

TEST(JSONArgument, ReadFailuresNameWhatCouldNotBeRead) {
    TempDir dir;
    auto broken = dir.write("broken.json", "{\"name\":");
    const std::string missing = (dir.path() / "missing.json").string();
    const struct {
        std::string arg;
        std::string error;
    } cases[] = {
        {"@" + missing, "cannot read JSON argument file \"" + missing + "\": No such file or directory"},
        {"@" + dir.path().string(),
         "cannot read JSON argument file \"" + dir.path().string() + "\": Is a directory"},
        {"@", "missing file name after \"@\" in JSON argument"},
        // A file that holds no valid JSON fails as the same text on the line would.
        {"@" + broken.string(), json::parse("{\"name\":").error().text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto t = decodeArg<sdk::Thing>(c.arg, 0);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), c.error);
    }
}

TEST(JSONArgument, OtherArgumentsAreTheDocumentItself) {
    // Neither "-" nor "@..." is valid JSON, so every document keeps its meaning.
    for (std::string doc : {"null", " -1", "\"@x\"", "[\"-\"]", "{\"@\":1}"}) {
        SCOPED_TRACE(doc);
        auto v = parseArg(doc, 0);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(v->text(), doc);
    }
}

TEST(MessagesSend, SendsAnAtOrDashMessageAsIs) {
    TempDir dir;
    auto file = dir.write("m.json", "[{\"n\":\"x\"}]");
    test::RecordingServer srv;
    srv.otherwise(test::Reply{.status = 202});
    for (std::string msg : {"@" + file.string(), std::string("-")}) {
        SCOPED_TRACE(msg);
        srv.clear_requests();
        auto r = test::run_cli({"messages", "send", "ch", msg, "key", "-m", srv.url()}, {.stdin_text = "[]"});
        EXPECT_EQ(r.out, "\nok\n\n");
        EXPECT_EQ(srv.only_request().body, msg);
    }
}

} // namespace
} // namespace qv::cli
