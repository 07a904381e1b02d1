// The one printer: each case printed from its body and from the document held in memory, in both
// layouts, must come out the same; documents put together from several bodies print as one.
#include "pkg/json/print.h"
#include "pkg/sdk/sdk.h"
#include "tests/support/app.h"
#include "tests/support/body_compare.h"

#include <gtest/gtest.h>
#include <string>

namespace qv {
namespace {

// Checks the printed text of json::Printer and json::print against literal expectations. A table
// of documents goes through fromBody and fromMemory, which must agree in both layouts with colour
// on and off, and must match the table when colour is off. A second table prints pages by their
// record shape, from the body and from the typed record. The last test drives a Printer by hand,
// feeding it elements from several bodies, and compares the result with one page printed whole.
struct Case {
    std::string name;
    std::string doc;
    std::string pretty;  // colour off
    std::string compact; // colour off
};

// The expected texts fix the printer's rules. Numbers are rewritten: -1.50e0 becomes -1.5, 1e2
// becomes 100 and -0 becomes 0, while an integer too long for 64 bits keeps its digits. Keys sort
// by byte, so "B" (0x42) precedes "_" (0x5f), and "a" precedes its own extensions. The keys \xff
// and \xfe both show as U+FFFD and keep their input order, which sorting the raw bytes would
// reverse; they are not merged, while the repeated "b" keeps only 3.
const std::vector<Case> kCases = {
    {"members sorted, escapes, numbers",
     R"({"c":"<&>\n","b":[1,"x",true,null,{},-1.50e0],"a":{"z":12345678901234567890,"y":[]}})",
     "{\n"
     "  \"a\": {\n"
     "    \"y\": [],\n"
     "    \"z\": 12345678901234567890\n"
     "  },\n"
     "  \"b\": [\n"
     "    1,\n"
     "    \"x\",\n"
     "    true,\n"
     "    null,\n"
     "    {},\n"
     "    -1.5\n"
     "  ],\n"
     "  \"c\": \"<&>\\n\"\n"
     "}",
     R"({"a":{"y":[],"z":12345678901234567890},"b":[1,"x",true,null,{},-1.5],"c":"<&>\n"})"},
    {"keys sort by their bytes", R"({"\u00e9":1,"ab":2,"a":3,"_":4,"B":5,"a\n":6})",
     "{\n  \"B\": 5,\n  \"_\": 4,\n  \"a\": 3,\n  \"a\\n\": 6,\n  \"ab\": 2,\n  \"\xc3\xa9\": 1\n}",
     "{\"B\":5,\"_\":4,\"a\":3,\"a\\n\":6,\"ab\":2,\"\xc3\xa9\":1}"},
    {"empty containers", "{}", "{}", "{}"},
    {"an empty array", "[]", "[]", "[]"},
    {"a text alone", "\"v1\"", "\"v1\"", "\"v1\""},
    {"nested empty array", "[[]]", "[\n  []\n]", "[[]]"},
    {"numbers as the records print them",
     "[1.50,1e2,-0,-0.0,1e21,1e-7,0.000001,123456789012345678901234567890]",
     "[\n  1.5,\n  100,\n  0,\n  0,\n  1e+21,\n  1e-7,\n  0.000001,\n  123456789012345678901234567890\n]",
     "[1.5,100,0,0,1e+21,1e-7,0.000001,123456789012345678901234567890]"},
    {"controls, DEL, C1, separators and invalid UTF-8", "[\"\\u001b[31m\x7f\xc2\x85\xe2\x80\xa8\xff\"]",
     "[\n  \"\\u001b[31m\\u007f\\u0085\\u2028\xef\xbf\xbd\"\n]",
     "[\"\\u001b[31m\\u007f\\u0085\\u2028\xef\xbf\xbd\"]"},
    {"keys shown alike keep their order; repeated keys the last value",
     "{\"\xff\":1,\"\xfe\":2,\"b\":1,\"b\":3}",
     "{\n  \"b\": 3,\n  \"\xef\xbf\xbd\": 1,\n  \"\xef\xbf\xbd\": 2\n}",
     "{\"b\":3,\"\xef\xbf\xbd\":1,\"\xef\xbf\xbd\":2}"},
};

// A failure is returned as text, so it shows up as a mismatch in the caller's comparison instead
// of needing a check of its own.
std::string fromBody(const std::string& doc, json::Style style) {
    auto body = json::body_of(doc);
    if (!body) return "error: " + body.error().text();
    std::string out;
    // No shape is passed here: the document prints by its own members, with none added or left
    // out.
    json::print(*body, {}, {out}, style);
    return out;
}

// The document held in memory as free-form text (what records and documents built in memory are).
std::string fromMemory(const std::string& doc, json::Style style) {
    auto v = json::RawJson::from_text(doc, "doc");
    if (!v) return "error: " + v.error().text();
    std::string out;
    if (Error e = json::print(*v, {out}, style)) return "error: " + e.text();
    return out;
}

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in its
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Printed : public testing::TestWithParam<Case> {};

TEST_P(Printed, FromItsBodyAndFromMemory) {
    const Case& c = GetParam();
    for (bool colour : {false, true}) {
        for (json::Spacing spacing : {json::Spacing::Pretty, json::Spacing::Compact}) {
            const json::Style style{.colour = colour, .spacing = spacing};
            const std::string body = fromBody(c.doc, style);
            // Agreement alone is not enough: if both routes failed with the same error text they
            // would still be equal, and the literal comparison below catches that.
            EXPECT_EQ(body, fromMemory(c.doc, style));
            // The table holds uncoloured text only. Coloured output is checked here for agreement
            // between the two routes, and its exact escapes are fixed in the Colour test.
            if (!colour) {
                EXPECT_EQ(body, spacing == json::Spacing::Pretty ? c.pretty : c.compact);
            }
        }
    }
}

// GoogleTest wants unique test names of letters, digits and underscores, while the rows are named
// in plain words with spaces and commas, so the names go through rowName.
INSTANTIATE_TEST_SUITE_P(Printer, Printed, testing::ValuesIn(kCases), [](const auto& info) {
    return test::rowName(kCases, info.index, [](const Case& c) { return c.name; });
});

TEST(Printer, Colour) {
    const std::string doc = R"({"k":["s",1.5,false,null,{},[]],"e":{}})";
    // The quotes lie inside the coloured span, while colons, commas, brackets and empty containers
    // stay uncoloured. Every coloured piece closes with its own reset, so no colour runs into the
    // punctuation after it.
    const std::string want = "{\n"
                             "  \x1b[34;1m\"e\"\x1b[0m: {},\n"
                             "  \x1b[34;1m\"k\"\x1b[0m: [\n"
                             "    \x1b[32;1m\"s\"\x1b[0m,\n"
                             "    \x1b[36;1m1.5\x1b[0m,\n"
                             "    \x1b[33;1mfalse\x1b[0m,\n"
                             "    \x1b[30;1mnull\x1b[0m,\n"
                             "    {},\n"
                             "    []\n"
                             "  ]\n"
                             "}";
    // The spacing is left at its default, which has to be Pretty for this text to match.
    EXPECT_EQ(fromBody(doc, {.colour = true}), want);
    EXPECT_EQ(fromMemory(doc, {.colour = true}), want);
    EXPECT_EQ(
        fromBody(doc, {.colour = true, .spacing = json::Spacing::Compact}),
        "{\x1b[34;1m\"e\"\x1b[0m:{},\x1b[34;1m\"k\"\x1b[0m:[\x1b[32;1m\"s\"\x1b[0m,\x1b[36;1m1.5\x1b[0m,"
        "\x1b[33;1mfalse\x1b[0m,\x1b[30;1mnull\x1b[0m,{},[]]}");
}

// A record's lists by its shape: an absent list of things as null, an empty one as []; messages
// left out when absent or empty. The records printed from memory print the same.
struct ListRow {
    std::string name;
    bodycmp::Kind kind;
    std::string body;
    std::string want;
};

void PrintTo(const ListRow& r, std::ostream* os) {
    *os << r.name;
}

// A page prints limit, offset and total as 0 even when the body lacks them, so {"total":0} gives
// four members. Created things print as a bare array, and a body without that list gives [], not
// null.
const std::vector<ListRow> kLists = {
    {"no things", bodycmp::Kind::ThingsPage, R"({"total":0})",
     "{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"things\": null,\n  \"total\": 0\n}"},
    {"empty things", bodycmp::Kind::ThingsPage, R"({"things":[]})",
     "{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"things\": [],\n  \"total\": 0\n}"},
    {"empty messages", bodycmp::Kind::MessagesPage, R"({"messages":[],"limit":10})",
     "{\n  \"limit\": 10,\n  \"offset\": 0,\n  \"total\": 0\n}"},
    {"null messages", bodycmp::Kind::MessagesPage, R"({"messages":null})",
     "{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"total\": 0\n}"},
    {"no created things", bodycmp::Kind::CreatedThings, R"({"other":1})", "[]"},
};

class PrintedList : public testing::TestWithParam<ListRow> {};

TEST_P(PrintedList, ByTheRecordsShape) {
    const ListRow& c = GetParam();
    // Both routes are held to the literal text and not just to each other, so a mistake they share
    // still fails.
    EXPECT_EQ(bodycmp::streamed(c.kind, c.body, {}, false), c.want);
    EXPECT_EQ(bodycmp::typed(c.kind, c.body, false), c.want);
}

INSTANTIATE_TEST_SUITE_P(Printer, PrintedList, testing::ValuesIn(kLists), [](const auto& info) {
    return test::rowName(kLists, info.index, [](const ListRow& r) { return r.name; });
});

// One document put together by the caller from the records of several pages, as a listing of all
// pages prints: the same text as the one page that holds them all.
TEST(Printer, ADocumentOfSeveralBodies) {
    const std::string page1 = R"({"things":[{"id":"a","name":"n"},{"id":"b"}],"total":3})";
    const std::string page2 = R"({"things":[{"key":"k","id":"c"}],"total":3})";
    const std::string empty = R"({"things":[],"total":3})";
    // The whole page gives its members out of order and has no offset; printing by the shape sorts
    // them and adds "offset": 0, which the hand-driven printer below has to write itself.
    const std::string whole =
        R"({"things":[{"id":"a","name":"n"},{"id":"b"},{"key":"k","id":"c"}],"total":3,"limit":3})";
    const json::Shape& page = sdk::thingsPageShape();
    for (json::Spacing spacing : {json::Spacing::Pretty, json::Spacing::Compact}) {
        for (bool colour : {false, true}) {
            const json::Style style{.colour = colour, .spacing = spacing};
            std::string out, spilled;
            {
                json::Printer p({out, 1,
                                 [&](std::string& s) {
                                     // Text handed over is moved to spilled and cleared from the
                                     // buffer; without the clear it would be counted again at the
                                     // next call and in the final comparison.
                                     spilled += s;
                                     s.clear();
                                 }},
                                style);
                p.begin_object();
                // The keys are written by hand in the order in which the shape prints them: limit,
                // offset, things, total.
                p.key("limit");
                p.number(std::uint64_t{3});
                p.key("offset");
                p.number(std::uint64_t{0});
                p.key("things");
                p.begin_array();
                // The empty page stands between the two full ones, so a comma written for a page
                // rather than for an element would show as a stray one.
                for (const std::string* text : {&page1, &empty, &page2}) {
                    auto body = json::body_of(*text);
                    ASSERT_TRUE(body);
                    // Each call adds the things of one body to the same open array: a and b, then
                    // nothing, then c.
                    p.elements(*body, {&page, true});
                }
                p.end();
                p.key("total");
                p.number(std::uint64_t{3});
                p.end();
            }
            auto body = json::body_of(whole);
            ASSERT_TRUE(body);
            std::string want;
            json::print(*body, {&page}, {want}, style);
            // What was handed over comes first and what is still in the buffer follows, so the two
            // are joined in that order.
            EXPECT_EQ(spilled + out, want);
        }
    }
    // An array with no element printed stays [].
    std::string out;
    {
        // Without a callback the whole text stays in out. The default layout is the one that
        // breaks lines, so an array opened too early would show a newline between its brackets.
        json::Printer p({out}, {});
        p.begin_array();
        auto body = json::body_of(empty);
        ASSERT_TRUE(body);
        p.elements(*body, {&page, true});
        p.end();
    }
    EXPECT_EQ(out, "[]");
}

} // namespace
} // namespace qv
