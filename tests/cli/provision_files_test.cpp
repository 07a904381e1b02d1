// The provisioning file readers on small files made by each test, and the bulk request that
// `provision things` and `provision channels` send for the same file (thingsRequest,
// channelsRequest): each case holds for both.
#include "cli/provision.h"
#include "tests/support/app.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

namespace qv::cli {
namespace {

using test::rowName;
using test::TempDir;

// Writes small files into a temporary directory and reads them with the provisioning readers.
// Things and channels files are read twice, once into records and once into a bulk request body,
// and the two results are held against each other's expectations. For things, a success row needs
// only a list of names, since names() reduces the records to that and request() builds the body
// from it. A failure row demands the same error text from both ways. Connection files are checked
// only as decoded lists.
std::vector<std::string> names(const std::vector<sdk::Thing>& things) {
    std::vector<std::string> out;
    for (const auto& t : things)
        out.push_back(t.Name);
    return out;
}

// The bulk request that creates things of these names (plain names: nothing to escape).
std::string request(const std::vector<std::string>& names) {
    std::string out = "[";
    // The comma depends on whether anything follows the opening bracket yet: {"a", "b"} gives
    // [{"name":"a"},{"name":"b"}], and no names give [].
    for (const auto& n : names)
        out += (out.size() > 1 ? ",{\"name\":\"" : "{\"name\":\"") + n + "\"}";
    return out + "]";
}

struct CSVCase {
    const char* name;
    const char* content;
    std::vector<std::string> want;
};

void PrintTo(const CSVCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the first field becomes a name, quotes are removed and a CRLF ends a record without leaving
// a carriage return. Empty lines make no record: three of them give no things, not three nameless
// ones.
const std::vector<CSVCase> kThingsCSV = {
    {"one thing a record", "a\nb\nc\n", {"a", "b", "c"}},
    {"further fields ignored", "a,x\nb,y\n", {"a", "b"}},
    {"no header row", "name\nd1\n", {"name", "d1"}},
    {"quoted comma and CRLF", "\"north, east\",1\r\nplain,2\r\n", {"north, east", "plain"}},
    {"empty file", "", {}},
    {"empty lines only", "\n\n\n", {}},
};

class ThingsFromCSV : public testing::TestWithParam<CSVCase> {};

TEST_P(ThingsFromCSV, NamesInFileOrder) {
    TempDir dir;
    const std::string path = dir.write("things.csv", GetParam().content).string();
    auto got = thingsFromFile(path);
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // on an error.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(names(*got), GetParam().want);
    // Catches a further field, such as the x in "a,x", ending up in another member of the thing.
    for (const auto& t : *got)
        EXPECT_TRUE(t.ID.empty() && t.Key.empty() && t.Metadata.empty());
    auto body = thingsRequest(path);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->view(), request(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(ProvisionFiles, ThingsFromCSV, testing::ValuesIn(kThingsCSV), [](const auto& info) {
    return rowName(kThingsCSV, info.index, [](const CSVCase& c) { return c.name; });
});

TEST(ProvisionFiles, ChannelsFromJSONKeepEverythingAndIgnoreTrailingText) {
    TempDir dir;
    // The number is above the largest signed 64-bit integer, 9223372036854775807, and a double
    // could not hold it exactly, so it shows that metadata keeps its digits. "NAME" is accepted as
    // the name, while the unknown "x" is dropped from the request.
    const std::string path =
        dir.write("ch.json", R"([{"id":"i1","name":"c1","metadata":{"n":12345678901234567890}},)"
                             R"({"NAME":"c2","x":1}] trailing)")
            .string();
    auto got = channelsFromFile(path);
    ASSERT_TRUE(got) << got.error().text();
    auto body = channelsRequest(path);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->view(),
              R"([{"id":"i1","name":"c1","metadata":{"n":12345678901234567890}},{"name":"c2"}])");
    // Has to stop the test on a wrong size, since both records are indexed next.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].ID, "i1");
    EXPECT_EQ((*got)[0].Metadata.text(), R"({"n":12345678901234567890})");
    EXPECT_EQ((*got)[1].Name, "c2");
}

TEST(ProvisionFiles, Connections) {
    TempDir dir;
    auto csv = connectionsFromFile(dir.write("c.csv", "T1,C1\nT2,C2\n").string());
    ASSERT_TRUE(csv);
    // The lists run in parallel: position i of both comes from record i, thing first.
    EXPECT_EQ(*csv->ThingIDs, (std::vector<std::string>{"T1", "T2"}));
    EXPECT_EQ(*csv->ChannelIDs, (std::vector<std::string>{"C1", "C2"}));

    auto empty = connectionsFromFile(dir.write("e.csv", "\n").string());
    ASSERT_TRUE(empty);
    // With no records the lists are unset, which is different from being set and empty.
    EXPECT_FALSE(empty->ThingIDs);
    EXPECT_FALSE(empty->ChannelIDs);

    // In JSON the two lists stand on their own and may differ in length, here one thing and two
    // channels.
    auto json =
        connectionsFromFile(dir.write("c.json", R"({"thing_ids":["T"],"channel_ids":["A","B"]})").string());
    ASSERT_TRUE(json);
    EXPECT_EQ(*json->ChannelIDs, (std::vector<std::string>{"A", "B"}));

    auto one = connectionsFromFile(dir.write("one.csv", "T1\nT2\n").string());
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), errMalformedCSV);
    EXPECT_EQ(one.error().text(), "malformed CSV");
}

// A things file that cannot be read, and the beginning of the error text; "<dir>" stands for the
// test's directory.
enum class Made { File, Nothing, FIFO, Directory };

struct FailureCase {
    const char* name;
    const char* file;
    // Compared as a prefix, so a row may leave out the rest of the message, as "json: " does.
    std::string error;
    // Written only for Made::File; the other kinds ignore it.
    const char* content = "";
    Made made = Made::File;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<FailureCase> kFailures = {
    {"missing", "missing.csv", "stat <dir>/missing.csv: No such file or directory", "", Made::Nothing},
    {"ragged CSV", "ragged.csv", "csv: line 2: the record has 2 fields", "a\nb,c\n"},
    {"quote in an unquoted field", "quote.csv",
     "csv: line 1, column 2: double quote inside an unquoted field", "a\"b\n"},
    {"empty JSON", "empty.json", "json: "},
    {"JSON object", "object.json", "json: cannot decode things file: expected an array, found an object",
     R"({"name":"x"})"},
    {"JSON of another shape", "bad.json", "json: key \"name\": expected a string", R"([{"name":1}])"},
    {"CSV extension in capitals", "upper.CSV",
     "unsupported provisioning file <dir>/upper.CSV (extension \".CSV\"): use a \".csv\" or \".json\" file",
     "a\n"},
    {"another extension", "things.txt", "unsupported provisioning file", "a\n"},
    {"no extension", "things", "unsupported provisioning file <dir>/things (no extension)", "a\n"},
    {"FIFO", "pipe.csv", "open <dir>/pipe.csv: not a regular file", "", Made::FIFO},
    {"directory", "dir.csv", "open <dir>/dir.csv: not a regular file", "", Made::Directory},
};

class ThingsFileFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ThingsFileFailure, NothingIsReturned) {
    const FailureCase& c = GetParam();
    TempDir dir;
    const std::filesystem::path path = dir.path() / c.file;
    switch (c.made) {
    case Made::File:
        dir.write(c.file, c.content);
        break;
    case Made::Nothing:
        break;
    case Made::FIFO:
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
        // readers have to report an error instead of hanging.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Made::Directory:
        std::filesystem::create_directory(path);
        break;
    }
    std::string want = c.error;
    // Replaces one placeholder of five characters, which is enough as no row has more than one.
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir.path().string());
    auto got = thingsFromFile(path.string());
    ASSERT_FALSE(got);
    // substr() cuts to the length of the expected text and copes with a shorter message, which
    // then simply compares unequal.
    EXPECT_EQ(got.error().text().substr(0, want.size()), want) << got.error().text();
    auto body = thingsRequest(path.string());
    ASSERT_FALSE(body);
    // Here the whole text counts, including whatever the row's prefix left out.
    EXPECT_EQ(body.error().text(), got.error().text());
}

INSTANTIATE_TEST_SUITE_P(ProvisionFiles, ThingsFileFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) {
                             return rowName(kFailures, info.index,
                                            [](const FailureCase& c) { return c.name; });
                         });

} // namespace
} // namespace qv::cli
