// JSON arguments from a file ("@PATH") and from standard input ("-"), through the bootstrap
// commands: the body sent is the document, and a file that cannot be read sends nothing.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <ostream>

namespace qv::test {
namespace {

// The bootstrap commands run against the server: in process, or with a document on standard input
// (which belongs to the process) as the built binary.
AppResult bootstrap(const RecordingServer& srv, const std::vector<std::string>& args,
                    const std::string& stdin_text = "") {
    if (stdin_text.empty())
        return run_app(args, realSDK([&](sdk::Config& c) { c.BootstrapURL = srv.url(); }));
    auto r = run_cli(args, {.env = {{"QUORVANE_BOOTSTRAP_URL", srv.url()}}, .stdin_text = stdin_text});
    return AppResult{r.out, r.err, r.exit_code};
}

// A document that the bootstrap record encodes back exactly as it is.
const std::string kDoc = R"({"external_id":"E","external_key":"K","quorvane_id":"Q"})";

// "@F" stands for a file holding the document and a line end.
struct DocCase {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string method, out;
};

void PrintTo(const DocCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DocCase> kDocCases = {
    {"add from a file", {"bootstrap", "add", "@F", "tok"}, "", "POST", "\ncreated: Q\n\n"},
    {"add from standard input", {"bootstrap", "add", "-", "tok"}, kDoc, "POST", "\ncreated: Q\n\n"},
    {"update from a file", {"bootstrap", "update", "@F", "tok"}, "", "PUT", "\nok\n\n"},
    {"update from standard input",
     {"bootstrap", "update", "-", "tok"},
     "  " + kDoc + "\n",
     "PUT",
     "\nok\n\n"},
};

class JSONDocument : public testing::TestWithParam<DocCase> {};

TEST_P(JSONDocument, IsSent) {
    const DocCase& c = GetParam();
    TempDir dir;
    auto file = dir.write("config.json", kDoc + "\n");
    RecordingServer srv;
    srv.on("POST", "/things/configs", Reply{.status = 201, .headers = {{"Location", "/things/configs/Q"}}});
    srv.on("PUT", "/things/configs/Q", Reply{.status = 200});
    auto args = c.args;
    for (auto& a : args)
        if (a == "@F") a = "@" + file.string();
    auto r = bootstrap(srv, args, c.stdin_text);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto req = srv.only_request();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, kDoc);
    EXPECT_EQ(req.header("Authorization"), "tok");
}

INSTANTIATE_TEST_SUITE_P(JSONArguments, JSONDocument, testing::ValuesIn(kDocCases), [](const auto& info) {
    return rowName(kDocCases, info.index, [](const DocCase& c) { return c.name; });
});

struct MissingFileRow {
    std::string name; // the command
};

void PrintTo(const MissingFileRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<MissingFileRow> kMissingFile = {{"add"}, {"update"}};

class MissingDocumentFile : public testing::TestWithParam<MissingFileRow> {};

TEST_P(MissingDocumentFile, SendsNothing) {
    TempDir dir;
    const std::string missing = (dir.path() / "nope.json").string();
    RecordingServer srv;
    srv.otherwise(Reply{.status = 201});
    auto r = bootstrap(srv, {"bootstrap", GetParam().name, "@" + missing, "tok"});
    EXPECT_EQ(r.out, "\ncannot read JSON argument file \"" + missing + "\": No such file or directory\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(JSONArgumentsEndToEnd, MissingDocumentFile, testing::ValuesIn(kMissingFile),
                         [](const auto& info) {
                             return rowName(kMissingFile, info.index,
                                            [](const MissingFileRow& r) { return r.name; });
                         });

// A large document goes out whole, and with standard error a pipe no progress line appears.
TEST(JSONArgumentsEndToEnd, ALargeFileIsSentWithoutProgressOnAPipe) {
    TempDir dir;
    const std::string doc =
        R"({"external_id":"E","quorvane_id":"Q","content":")" + std::string(5 << 20, 'c') + "\"}";
    auto file = dir.write("big.json", doc);
    RecordingServer srv;
    srv.otherwise(Reply{.status = 201, .headers = {{"Location", "/things/configs/Q"}}});
    auto r = run_cli({"bootstrap", "add", "@" + file.string(), "tok"},
                     {.env = {{"QUORVANE_BOOTSTRAP_URL", srv.url()}}});
    EXPECT_EQ(r.out, "\ncreated: Q\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(srv.only_request().body, doc);
}

} // namespace
} // namespace qv::test
