// JSON arguments: the document itself, "-" for standard input, "@PATH" for a file; read failures
// name what could not be read. And `messages send`, which takes its message byte for byte.
#include "cli/cli.h"
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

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

// The three ways of giving a document: on the line, "@{file}" for a file that holds it, "-" for
// standard input.
struct DocumentFormRow {
    std::string name; // the argument
};

void PrintTo(const DocumentFormRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<DocumentFormRow> kDocumentForms = {{"on the line"}, {"@{file}"}, {"-"}};

class DocumentForm : public testing::TestWithParam<DocumentFormRow> {};

TEST_P(DocumentForm, ReadsTheDocument) {
    TempDir dir;
    auto file = dir.write("thing.json", kDoc);
    auto input = dir.write("stdin.json", kDoc);
    const std::string& form = GetParam().name;
    const std::string arg = form == "on the line" ? kDoc : form == "@{file}" ? "@" + file.string() : form;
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

INSTANTIATE_TEST_SUITE_P(JSONArgument, DocumentForm, testing::ValuesIn(kDocumentForms), [](const auto& info) {
    return test::rowName(kDocumentForms, info.index, [](const DocumentFormRow& r) { return r.name; });
});

// Read failures name what could not be read. {dir} stands for a folder that holds broken.json (not
// JSON) and no missing.json.
struct ReadFailureRow {
    std::string name;
    std::string arg;
    std::string error;
};

void PrintTo(const ReadFailureRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<ReadFailureRow> kReadFailures = {
    {"a missing file", "@{dir}/missing.json",
     "cannot read JSON argument file \"{dir}/missing.json\": No such file or directory"},
    {"a folder", "@{dir}", "cannot read JSON argument file \"{dir}\": Is a directory"},
    {"no file name", "@", "missing file name after \"@\" in JSON argument"},
    // A file that holds no valid JSON fails as the same text on the line would.
    {"a file that is not JSON", "@{dir}/broken.json", json::parse("{\"name\":").error().text()},
};

class JSONArgumentFile : public testing::TestWithParam<ReadFailureRow> {};

TEST_P(JSONArgumentFile, ThatCannotBeReadIsNamed) {
    const ReadFailureRow& c = GetParam();
    TempDir dir;
    dir.write("broken.json", "{\"name\":");
    auto in_dir = [&](std::string s) {
        for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;)
            s.replace(at, 5, dir.path().string());
        return s;
    };
    auto t = decodeArg<sdk::Thing>(in_dir(c.arg), 0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), in_dir(c.error));
}

INSTANTIATE_TEST_SUITE_P(JSONArgument, JSONArgumentFile, testing::ValuesIn(kReadFailures),
                         [](const auto& info) {
                             return test::rowName(kReadFailures, info.index,
                                                  [](const ReadFailureRow& r) { return r.name; });
                         });

// Neither "-" nor "@..." is valid JSON, so every document keeps its meaning.
struct DocumentRow {
    std::string name; // the document
};

void PrintTo(const DocumentRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<DocumentRow> kDocuments = {{"null"}, {" -1"}, {"\"@x\""}, {"[\"-\"]"}, {"{\"@\":1}"}};

class OtherArgument : public testing::TestWithParam<DocumentRow> {};

TEST_P(OtherArgument, IsTheDocumentItself) {
    const std::string& doc = GetParam().name;
    auto v = parseArg(doc, 0);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->text(), doc);
}

INSTANTIATE_TEST_SUITE_P(JSONArgument, OtherArgument, testing::ValuesIn(kDocuments), [](const auto& info) {
    return test::rowName(kDocuments, info.index, [](const DocumentRow& r) { return r.name; });
});

// messages send takes "@PATH" and "-" as the message itself. {file} stands for a file that holds a
// message.
struct AtOrDashRow {
    std::string name; // the message argument
};

void PrintTo(const AtOrDashRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<AtOrDashRow> kAtOrDash = {{"@{file}"}, {"-"}};

class MessagesSendArgument : public testing::TestWithParam<AtOrDashRow> {};

TEST_P(MessagesSendArgument, IsSentAsIs) {
    TempDir dir;
    auto file = dir.write("m.json", "[{\"n\":\"x\"}]");
    const std::string msg = GetParam().name == "@{file}" ? "@" + file.string() : GetParam().name;
    test::RecordingServer srv;
    srv.otherwise(test::Reply{.status = 202});
    auto r = test::run_cli({"messages", "send", "ch", msg, "key", "-m", srv.url()}, {.stdin_text = "[]"});
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_EQ(srv.only_request().body, msg);
}

INSTANTIATE_TEST_SUITE_P(MessagesSend, MessagesSendArgument, testing::ValuesIn(kAtOrDash),
                         [](const auto& info) {
                             return test::rowName(kAtOrDash, info.index,
                                                  [](const AtOrDashRow& r) { return r.name; });
                         });

} // namespace
} // namespace qv::cli
