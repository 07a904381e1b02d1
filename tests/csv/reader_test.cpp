#include "pkg/csv/reader.h"
#include "tests/support/app.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qv::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Reads every record of `text` through a temporary file; the error text when reading fails.
struct Outcome {
    Records records;
    std::string error;
};

Outcome readAll(const std::string& text) {
    char path[] = "/tmp/qv-csv-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    Outcome out;
    Reader r(fd);
    std::vector<std::string> fields;
    for (;;) {
        auto got = r.read(fields);
        if (!got) {
            out.error = got.error().text();
            break;
        }
        if (!*got) break;
        out.records.push_back(fields);
    }
    close(fd);
    return out;
}

struct DialectCase {
    const char* name;
    std::string input;
    Records want;
};

void PrintTo(const DialectCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DialectCase> kDialect = {
    {"one field per record", "a\nb\nc\n", {{"a"}, {"b"}, {"c"}}},
    {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
    {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
    {"quoted comma", "\"x,y\",z\n", {{"x,y", "z"}}},
    {"quoted line end and quote", "\"l1\nl2\",\"say \"\"hi\"\"\"\n", {{"l1\nl2", "say \"hi\""}}},
    {"blanks kept", " a , b \n", {{" a ", " b "}}},
    {"empty lines skipped", "\n\na\n\r\n\nb\n\n", {{"a"}, {"b"}}},
    {"empty fields", ",\n,\n", {{"", ""}, {"", ""}}},
    {"empty quoted field", "\"\",x\n", {{"", "x"}}},
    {"header-like first line is data", "name\nd1\n", {{"name"}, {"d1"}}},
    {"empty input", "", {}},
    {"only empty lines", "\n\r\n\n", {}},
    {"lone CR is data", "a\rb\n", {{"a\rb"}}},
    {"CRLF after a closing quote", "\"a\"\r\n\"b\"\r\n", {{"a"}, {"b"}}},
    {"CR after a closing quote ends the input", "\"a\"\r", {{"a"}}},
};

class Dialect : public testing::TestWithParam<DialectCase> {};

TEST_P(Dialect, Reads) {
    Outcome got = readAll(GetParam().input);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.records, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(CsvReader, Dialect, testing::ValuesIn(kDialect), [](const auto& info) {
    return test::rowName(kDialect, info.index, [](const DialectCase& c) { return c.name; });
});

// Input that stops the reading: the error and how many records were read before it.
struct ErrorCase {
    const char* name;
    std::string input;
    std::string error;
    std::size_t records_before;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<ErrorCase> kErrors = {
    {"more fields than the first record", "a\nb,c\n",
     "csv: line 2: the record has 2 fields, the first record has 1", 1},
    {"fewer fields than the first record", "a,b\nc\n",
     "csv: line 2: the record has 1 field, the first record has 2", 1},
    {"quote inside an unquoted field", "ab\"c\n",
     "csv: line 1, column 3: double quote inside an unquoted field", 0},
    {"quoted field not closed", "x\n\"abc\nmore", "csv: line 2, column 1: quoted field is not closed", 1},
    {"text after a closing quote", "\"a\"b\n",
     "csv: line 1, column 4: unexpected character after a closing quote", 0},
    {"CR and text after a closing quote", "\"a\"\rb\n",
     "csv: line 1, column 4: unexpected character after a closing quote", 0},
    {"two CRs after a closing quote", "x\n\"a\"\r\r\n",
     "csv: line 2, column 4: unexpected character after a closing quote", 1},
};

class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, StopTheReading) {
    Outcome got = readAll(GetParam().input);
    EXPECT_EQ(got.error, GetParam().error);
    EXPECT_EQ(got.records.size(), GetParam().records_before);
}

INSTANTIATE_TEST_SUITE_P(CsvReader, Errors, testing::ValuesIn(kErrors), [](const auto& info) {
    return test::rowName(kErrors, info.index, [](const ErrorCase& c) { return c.name; });
});

TEST(CsvReader, RecordsAcrossBufferBoundaries) {
    // Quoted fields and CRLF pairs split by the 4096-byte buffer still read correctly.
    std::string text;
    Records want;
    for (int i = 0; i < 3000; ++i) {
        std::string name = "thing-" + std::to_string(i);
        text += "\"" + name + ",q\"\"\"," + std::to_string(i) + "\r\n";
        want.push_back({name + ",q\"", std::to_string(i)});
    }
    Outcome got = readAll(text);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.records, want);
}

TEST(CsvReader, UnterminatedQuoteAtTheEndOfALargeFileNamesItsLine) {
    std::string text;
    for (int i = 0; i < 50000; ++i)
        text += "n" + std::to_string(i) + "\n";
    text += "\"never closed\n";
    Outcome got = readAll(text);
    EXPECT_EQ(got.error, "csv: line 50001, column 1: quoted field is not closed");
}

} // namespace
} // namespace qv::csv
