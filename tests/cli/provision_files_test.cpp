// The provisioning file readers on small files made by each test.
#include "cli/provision.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test a new directory under /tmp and removes it with all its content afterwards. The
// readers take paths, so a test writes its input with file() and passes the returned path on;
// paths that must not exist, or must not be regular files, are built from dir_ directly.
class ProvisionFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/qv-provision-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const std::string& name, const std::string& content) {
        std::string path = (dir_ / name).string();
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the path is returned. Binary mode keeps "\r\n" as given, and an existing file of
        // that name is replaced.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path dir_;
};

std::vector<std::string> names(const std::vector<sdk::Thing>& things) {
    std::vector<std::string> out;
    for (const auto& t : things)
        out.push_back(t.Name);
    return out;
}

TEST_F(ProvisionFiles, ThingsFromCSV) {
    // A quoted field may hold a comma, so "north, east",1 gives the one name north, east. Blank
    // lines give no record, and an empty file is an empty list, not an error.
    struct Case {
        const char* content;
        std::vector<std::string> want;
    } cases[] = {
        {"a\nb\nc\n", {"a", "b", "c"}},
        {"a,x\nb,y\n", {"a", "b"}},     // further fields ignored
        {"name\nd1\n", {"name", "d1"}}, // no header row
        {"\"north, east\",1\r\nplain,2\r\n", {"north, east", "plain"}},
        {"", {}},
        {"\n\n\n", {}},
    };
    for (const auto& c : cases) {
        auto got = thingsFromFile(file("things.csv", c.content));
        ASSERT_TRUE(got) << c.content << ": " << got.error().text();
        EXPECT_EQ(names(*got), c.want) << c.content;
        for (const auto& t : *got)
            EXPECT_TRUE(t.ID.empty() && t.Key.empty() && t.Metadata.empty());
    }
}

// 12345678901234567890 is above the largest signed 64-bit number and would be rounded as a double,
// so it shows that metadata numbers stay exact. The second record shows that NAME is taken as name
// and that the unknown x is passed over.
TEST_F(ProvisionFiles, ChannelsFromJSONKeepEverythingAndIgnoreTrailingText) {
    auto got = channelsFromFile(file(
        "ch.json",
        R"([{"id":"i1","name":"c1","metadata":{"n":12345678901234567890}},{"NAME":"c2","x":1}] trailing)"));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].ID, "i1");
    EXPECT_EQ((*got)[0].Metadata.at("n").as_uint64(), 12345678901234567890ULL);
    EXPECT_EQ((*got)[1].Name, "c2");
}

TEST_F(ProvisionFiles, Connections) {
    auto csv = connectionsFromFile(file("c.csv", "T1,C1\nT2,C2\n"));
    ASSERT_TRUE(csv);
    // The columns become two separate lists, things from the first and channels from the second.
    EXPECT_EQ(*csv->ThingIDs, (std::vector<std::string>{"T1", "T2"}));
    EXPECT_EQ(*csv->ChannelIDs, (std::vector<std::string>{"C1", "C2"}));

    auto empty = connectionsFromFile(file("e.csv", "\n"));
    ASSERT_TRUE(empty);
    // Without any record the lists are unset, which differs from being set and empty.
    EXPECT_FALSE(empty->ThingIDs);
    EXPECT_FALSE(empty->ChannelIDs);

    auto json = connectionsFromFile(file("c.json", R"({"thing_ids":["T"],"channel_ids":["A","B"]})"));
    ASSERT_TRUE(json);
    EXPECT_EQ(*json->ChannelIDs, (std::vector<std::string>{"A", "B"}));

    // Rows of equal length are valid CSV, but a connection needs a second field for the channel.
    auto one = connectionsFromFile(file("one.csv", "T1\nT2\n"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), errMalformedCSV);
    EXPECT_EQ(one.error().text(), "malformed CSV");
}

TEST_F(ProvisionFiles, Failures) {
    std::string missing = (dir_ / "missing.csv").string();
    std::string fifo = (dir_ / "pipe.csv").string();
    // Opening a pipe to read normally waits for a writer, and there is none here: a reader that
    // did so would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The name ends in .csv, so it passes the extension check and only the file type can refuse
    // it.
    fs::create_directory(dir_ / "dir.csv");
    // The first record sets the number of fields: after "a", the line "b,c" is refused for having
    // 2. The extension is compared with its case, so .CSV is not .csv.
    struct Case {
        std::string path;
        std::string error; // the beginning of the error text
    } cases[] = {
        {missing, "stat " + missing + ": No such file or directory"},
        {file("ragged.csv", "a\nb,c\n"), "csv: line 2: the record has 2 fields"},
        {file("quote.csv", "a\"b\n"), "csv: line 1, column 2: double quote inside an unquoted field"},
        {file("empty.json", ""), "json: "},
        {file("object.json", R"({"name":"x"})"),
         "json: cannot decode things file: expected an array, found an object"},
        {file("bad.json", "[{\"name\":1}]"), "json: key \"name\": expected a string"},
        {file("upper.CSV", "a\n"), "unsupported provisioning file " + (dir_ / "upper.CSV").string() +
                                       " (extension \".CSV\"): use a \".csv\" or \".json\" file"},
        {file("things.txt", "a\n"), "unsupported provisioning file"},
        {file("things", "a\n"),
         "unsupported provisioning file " + (dir_ / "things").string() + " (no extension)"},
        {fifo, "open " + fifo + ": not a regular file"},
        {(dir_ / "dir.csv").string(), "open " + (dir_ / "dir.csv").string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        auto got = thingsFromFile(c.path);
        ASSERT_FALSE(got) << c.path;
        // Only the beginning is compared, so a row can stop where the detailed wording of a parser
        // starts.
        EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << got.error().text();
    }
}

} // namespace
} // namespace qv::cli
