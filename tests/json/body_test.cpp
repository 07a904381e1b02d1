// Bodies checked as they arrive and printed from their text: whatever the pieces in which a body
// arrives, the outcome is the one the typed records give for the same body (the same printed bytes,
// or the same error).
#include "tests/support/app.h"
#include "tests/support/body_compare.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace qv {
namespace {

using bodycmp::Kind;
using bodycmp::streamed;
using bodycmp::typed;

struct Case {
    std::string name;
    Kind kind;
    // Carries its own length because a body may contain a zero byte. The row for that case passes
    // the length 12 by hand, where a plain literal would stop after the 8 bytes before the zero.
    std::string body;
    bool fails = false;        // the typed records report an error for the body
    // Read by the scan test alone, where it asks for an unsure answer. It is independent of fails,
    // which is about the typed records: {"total":1.5} fails as a page yet is valid JSON, so the
    // scan must still be sure of it.
    bool parse_judges = false; // valid, but not for the quick check to decide
};

const std::string kMeta =
    R"({"model":"tm-100","n":[1.50,1e2,-0,0.1,1e-7,1e21,123456789012345678901234567890,)"
    R"(-98765432109876543210987,2.5e-3,100,1E+2],"deep":{"b":{"c":[true,false,null,{}]}},)"
    R"("empty":[],"o":{}, "a\u0062":1,"ab":2,"z":"\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t"})";

// Strings whose escapes and brackets fall on every offset of a block of 64 bytes.
std::string escapesEverywhere() {
    std::string meta = R"({"metadata":{"l":[)";
    // Each string has 13 fixed bytes, two quotes and pad times x, and a comma from the second on.
    // The step from one string to the next therefore grows by one, 17 bytes for pad 1 and 18 for
    // pad 2, so the strings do not stay in step with the blocks.
    for (int pad = 0; pad < 70; ++pad)
        meta += (pad ? "," : "") + ("\"" + std::string(pad, 'x') + R"(\"{[\\]}\\\"})" + "\"");
    // The real containers after the list show whether a bracket inside a string was counted by
    // mistake: that would shift the ends found for "l", "metadata" or "after".
    return meta + R"(],"after":{"k":[1]}}})";
}

const std::vector<Case> kCases = {
    {"escapes and brackets in strings on every offset", Kind::Thing, escapesEverywhere()},
    {"page with metadata", Kind::ThingsPage,
     R"({"total":2,"offset":0,"limit":100,"things":[{"id":"a","name":"n","key":"k","metadata":)" + kMeta +
         R"(},{"id":"b","metadata":{}}]})"},
    {"metadata objects whose keys are like those of the one before", Kind::ThingsPage,
     R"({"things":[{"metadata":{"b":1,"a":{"y":1,"x":2},"c":[1]}},{"metadata":{"b":2,"a":{"y":3,"x":4},"c":[2]}},)"
     R"({"metadata":{"b":3,"a":{"x":5,"y":6},"c":[3]}},{"metadata":{"a":{"x":7},"b":4}},)"
     R"({"metadata":{"a":{"x":7},"b":4,"c":0,"d":0}},{"metadata":{"a":1,"b":4}},{"metadata":{"\u0061":2,"b":5}},)"
     R"({"metadata":{"a":3,"a":6,"b":5}},{"metadata":{"a":3,"b":{"a":1},"bb":2}},{"metadata":{"a":3,"b":{"a":1},"b":2}},)"
     R"({"metadata":{"ab":3,"b":{"a":1},"bb":2}}]})"},
    {"counters sent last and as doubles", Kind::ThingsPage,
     R"({"things":[],"limit":1e2,"offset":100.0,"total":-0})"},
    {"keys in other cases, repeated and unknown", Kind::ThingsPage,
     R"({"THINGS":[{"ID":"x","id":"y","Name":"a","NAME":"b","key":"1","key":"2","other":[1,2]}],"Total":3,"total":4})"},
    {"null record, null list, null elements", Kind::ThingsPage, R"({"things":[null,{},null]})"},
    {"null page", Kind::ThingsPage, "null"},
    {"white space everywhere", Kind::ThingsPage,
     " \n\t{ \"things\" : [ { \"id\" : \"a\" , \"metadata\" : { \"k\" : [ 1 , 2 ] } } ] , \"limit\" : 5 } "
     "\r\n"},
    {"text that a terminal would act on", Kind::Thing,
     "{\"id\":\"\\u001b[31m\xc2\x85\xc2\x9b\x7f\",\"name\":\"\xe2\x80\xa8\xe2\x80\xa9<>&\","
     "\"key\":\"\xff\xfe\xc3\",\"metadata\":{\"\xff\":1,\"\xfe\":2,\"\\ud800x\":\"\\udc00\"}}",
     false, true},
    {"repeated keys in metadata keep the last value at the first place", Kind::Thing,
     R"({"metadata":{"b":1,"a":2,"b":3,"A":4}})"},
    {"a long key", Kind::Thing, R"({"metadata":{")" + std::string(20000, 'k') + R"(":"v"}})"},
    {"messages", Kind::MessagesPage,
     R"({"messages":[{"channel":"c","time":1.50,"value":-0.0,"bool_value":false,"sum":1e2,"update_time":0},)"
     R"({"Name":"n","string_value":"","data_value":"d","value":12345678901234567890123}],"total":2})"},
    {"an empty list of messages is left out", Kind::MessagesPage, R"({"messages":[],"limit":10})"},
    {"records whose keys are like those of the record before", Kind::MessagesPage,
     R"({"messages":[{"name":"a","time":1,"unit":"V"},{"name":"b","time":2,"unit":"W"},)"
     R"({"names":"c","time":3},{"na\u006de":"d","Time":4,"unit":"X"},{"NAME":"e","time":5,"unit":"Y"}]})"},
    {"an error in a record whose keys are those of the record before", Kind::MessagesPage,
     R"({"messages":[{"name":"a","time":1,"unit":"V"},{"name":"b","time":2,"unit":7}]})", true},
    {"numbers of messages as doubles print them", Kind::MessagesPage,
     R"({"messages":[{"time":0,"value":-0},{"time":-0.0,"value":0.0},{"time":1712000001,"value":-12.25},)"
     R"({"time":1712000001.234,"value":123456789012345678},{"time":0.000001,"value":0.0000001},)"
     R"({"time":1.10,"value":1e2,"sum":-999999999999999,"update_time":0.1e1}]})"},
    {"created things", Kind::CreatedThings, R"({"things":[{"id":"1","name":"a\u00e9"},{"id":"2"}]})"},
    {"created things without a list", Kind::CreatedThings, R"({"other":1})"},
    // Errors: each as the typed path reports it.
    {"a fractional counter", Kind::ThingsPage, R"({"total":1.5})", true},
    {"a negative counter", Kind::ThingsPage, R"({"limit":-3})", true},
    {"a counter past 64 bits", Kind::ThingsPage, R"({"offset":18446744073709551616})", true},
    {"a counter of another kind", Kind::ThingsPage, R"({"total":"1"})", true},
    {"a number past a double in metadata", Kind::ThingsPage, R"({"things":[{"metadata":{"x":[1e400]}}]})",
     true},
    {"a number past a double in a time", Kind::MessagesPage, R"({"messages":[{"time":-1e400}]})", true},
    {"a list of another kind", Kind::ThingsPage, R"({"things":{"id":"a"}})", true},
    {"an element of another kind", Kind::ThingsPage, R"({"things":["a"]})", true},
    {"a text of another kind", Kind::Thing, R"({"name":7})", true},
    {"a boolean of another kind", Kind::MessagesPage, R"({"messages":[{"bool_value":"yes"}]})", true},
    {"not an object", Kind::ThingsPage, "[1]", true},
    {"cut short", Kind::ThingsPage, R"({"things":[{"id":"a")", true},
    {"data after the document", Kind::ThingsPage, "{}\n{}", true},
    {"an invalid character", Kind::ThingsPage, "{\n  \"things\": [tru]}", true},
    {"a bad escape", Kind::Thing, R"({"id":"\x41"})", true},
    {"empty", Kind::ThingsPage, "", true},
    {"only white space", Kind::ThingsPage, " \n\t\r ", true},
    // Texts a quick check must not take for valid: each is parse's to report.
    {"a comma before a closing brace", Kind::ThingsPage, R"({"total":1,})", true},
    {"a comma before a closing bracket", Kind::ThingsPage, R"({"things":[{},]})", true},
    {"a missing colon", Kind::ThingsPage, R"({"total" 1})", true},
    {"a missing comma", Kind::ThingsPage, R"({"total":1 "limit":2})", true},
    {"two strings side by side", Kind::Thing, R"({"id":"a""b"})", true},
    {"a number after a string", Kind::Thing, R"({"id":"a"1})", true},
    {"a key that is not a string", Kind::ThingsPage, R"({total:1})", true},
    {"mismatched brackets", Kind::ThingsPage, R"({"things":[}])", true},
    {"a closing bracket too many", Kind::ThingsPage, R"({"things":[]]})", true},
    {"a leading zero", Kind::ThingsPage, R"({"total":01})", true},
    {"a lone minus", Kind::ThingsPage, R"({"total":-})", true},
    {"a point without digits after it", Kind::ThingsPage, R"({"total":1.})", true},
    {"a point without digits before it", Kind::ThingsPage, R"({"total":.5})", true},
    {"an exponent without digits", Kind::ThingsPage, R"({"total":1e+})", true},
    {"a plus sign", Kind::ThingsPage, R"({"total":+1})", true},
    {"a literal cut short at the end", Kind::ThingsPage, R"({"things":[nul)", true},
    {"a literal run on", Kind::ThingsPage, R"({"things":[nullx]})", true},
    {"a literal in capitals", Kind::ThingsPage, R"({"things":[NULL]})", true},
    {"a control byte in a string", Kind::Thing, "{\"id\":\"a\tb\"}", true},
    {"a control byte outside strings", Kind::Thing, "{\"id\":\f\"a\"}", true},
    {"a line feed in a key", Kind::Thing, "{\"i\nd\":\"a\"}", true},
    {"a zero byte in a string", Kind::Thing, std::string("{\"id\":\"a\0b\"}", 12), true},
    {"a backslash outside strings", Kind::ThingsPage, R"({"things":\[]})", true},
    {"an escaped quote that leaves the string open", Kind::Thing, R"({"id":"a\"})", true},
    {"a \\u escape with three hex digits", Kind::Thing, R"({"id":"\u00e"})", true},
    {"a \\u escape with a letter past f", Kind::Thing, R"({"id":"\u00eg"})", true},
    {"a byte order mark", Kind::ThingsPage, "\xef\xbb\xbf{}", true},
    {"a string open at the end", Kind::Thing, R"({"id":"abc)", true},
    {"a value after the top value", Kind::ThingsPage, "{} 1", true},
    // Valid texts at the edges of the quick check: parse takes them.
    {"lone surrogates, a low before a high, and escaped backslashes before u", Kind::Thing,
     R"({"id":"\udc00\ud800","name":"\\ud800\udc00","key":"\ud83d\ude00\ud800"})", false, true},
    {"an exponent of many digits", Kind::MessagesPage,
     R"({"messages":[{"time":1e0000000000000000000001,"value":1e-0000000000000000000000999999999}]})"},
    {"an exponent beyond parse's range", Kind::MessagesPage, R"({"messages":[{"value":1e-12345678901}]})",
     true},
    {"numbers at the edge of a double's range", Kind::MessagesPage,
     R"({"messages":[{"time":1e308,"value":-17976931348623157e292},{"value":1e-400}]})"},
    // The value that a field reads is the last of its key, else the last of the first key equal to
    // it but for case; a record's error is that of its first field in error.
    {"a bad value under a repeated key replaced by a good one", Kind::ThingsPage,
     R"({"total":"x","total":5,"things":[]})"},
    {"a good value under a repeated key replaced by a bad one", Kind::ThingsPage, R"({"total":5,"total":-1})",
     true},
    {"a key equal but for case read when the key is missing", Kind::ThingsPage, R"({"TOTAL":1.5})", true},
    {"the exact key wins over one equal but for case", Kind::ThingsPage, R"({"TOTAL":1.5,"total":2})"},
    {"the first key equal but for case wins over another spelling", Kind::ThingsPage,
     R"({"Total":1,"TOTAL":"x","Total":2})"},
    {"the first element in error, before a counter in error after the list", Kind::ThingsPage,
     R"({"things":[{"id":"a"},{"id":1},{"name":2}],"total":-1})", true},
    {"a counter in error before a list in error: the list is the first field", Kind::ThingsPage,
     R"({"limit":-1,"things":[{"key":{}}]})", true},
    {"metadata of another kind", Kind::Thing, R"({"metadata":[1e400]})", true},
    // Found by fuzzing: of repeated keys only the last value is kept, so only its numbers count.
    {"a number past a double under a key given again", Kind::Thing,
     R"({"metadata":{"m":[2.50,2e234567890],"m":{"b":1},"o":{"x":-1e400,"x":2}}})"},
    {"a number past a double under the last of a repeated key", Kind::Thing,
     R"({"metadata":{"m":1,"m":[2e400]}})", true},
    {"keys inside metadata are not the record's", Kind::Thing, R"({"metadata":{"id":5,"name":[{"id":7}]}})"},
    {"a number at the top", Kind::ThingsPage, "5", true},
    {"a time of another kind", Kind::MessagesPage, R"({"messages":[{"time":"x"}]})", true},
    {"a time out of range under a key equal but for case", Kind::MessagesPage,
     R"({"messages":[{"Time":-1e400}]})", true},
    {"a value of another kind", Kind::MessagesPage, R"({"messages":[null,{"value":true}]})", true},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Each case runs on every width of the scanner the processor has, one at a time, and on the
// byte-by-byte reading alone: the widths must not differ in what they accept or index.
using json::detail::ScanWidth;

const char* widthName(ScanWidth w) {
    switch (w) {
    case ScanWidth::widest:
        return "widest";
    case ScanWidth::avx512:
        return "avx512";
    case ScanWidth::avx2:
        return "avx2";
    case ScanWidth::sse2:
        return "sse2";
    case ScanWidth::bytes:
        return "bytes";
    }
    return "?";
}

using CaseOnWidth = std::tuple<Case, ScanWidth>;

std::string caseOnWidthName(const testing::TestParamInfo<CaseOnWidth>& info) {
    const std::size_t n = std::size(json::detail::kScanWidths);
    return test::rowName(kCases, info.index / n, [](const Case& c) { return c.name; }) + "_" +
           widthName(std::get<1>(info.param));
}

class BodyCut : public testing::TestWithParam<CaseOnWidth> {};

TEST_P(BodyCut, PrintsWhatTheRecordsPrintWhereverTheBodyIsCut) {
    const auto& [c, width] = GetParam();
    if (!json::detail::has_width(width)) GTEST_SKIP() << "the processor lacks " << widthName(width);
    for (bool colour : {false, true}) {
        const std::string want = typed(c.kind, c.body, colour);
        ASSERT_EQ(want.rfind("error: ", 0) == 0, c.fails) << want;
        ASSERT_EQ(streamed(c.kind, c.body, {}, colour, width), want);
        if (colour) continue;
        // Two pieces, cut at every offset; then one byte at a time.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut)
            ASSERT_EQ(streamed(c.kind, c.body, {cut}, colour, width), want) << "cut at " << cut;
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < c.body.size(); ++i)
            bytes.push_back(i);
        ASSERT_EQ(streamed(c.kind, c.body, bytes, colour, width), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Body, BodyCut,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::ValuesIn(json::detail::kScanWidths)),
                         caseOnWidthName);

// A body is checked and indexed 64 bytes at a time: each width finds, at every offset of a block,
// what parse decides (sure only of what it accepts) and the same index as a plain pass over the
// bytes of a text that parse accepted.
class BodyScan : public testing::TestWithParam<CaseOnWidth> {};

TEST_P(BodyScan, EveryWidthFindsTheSameContainerEnds) {
    const auto& [c, width] = GetParam();
    if (!json::detail::has_width(width)) GTEST_SKIP() << "the processor lacks " << widthName(width);
    const bool valid = json::parse(c.body).has_value();
    for (std::size_t shift = 0; shift < 64; ++shift) {
        std::string text = std::string(shift, ' ') + c.body;
        text.append(64, '\0');
        const std::string_view padded(text.data(), text.size() - 64);
        json::Ends ends;
        json::Nexts nexts;
        bool wide = false;
        const bool sure = json::detail::scan_text(padded, width, ends, nexts, wide);
        // Parse decides on errors, and on the valid texts that only it can judge.
        ASSERT_EQ(sure, valid && !c.parse_judges) << "shifted by " << shift;
        if (!sure) continue;
        json::Ends plain_ends;
        json::Nexts plain_nexts;
        json::detail::index_containers(padded, ends.size(), plain_ends, plain_nexts);
        ASSERT_EQ(ends, plain_ends) << "shifted by " << shift;
        ASSERT_EQ(nexts, plain_nexts) << "shifted by " << shift;
        // Whether a number may lie past a double's range is the byte-by-byte reading's verdict.
        json::Ends e;
        json::Nexts x;
        bool bytes_wide = false;
        json::detail::scan_text(padded, ScanWidth::bytes, e, x, bytes_wide);
        ASSERT_EQ(wide, bytes_wide) << "shifted by " << shift;
    }
}

INSTANTIATE_TEST_SUITE_P(Body, BodyScan,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::ValuesIn(json::detail::kScanWidths)),
                         caseOnWidthName);

// Keys alike in their length and first eight bytes, of which one differs from a field only by
// case or by a letter past the eighth: each member reads the field it names, by the rules.
TEST(Body, FieldsWithKeysAlikeInTheirFirstBytes) {
    const json::Shape apart("record", {{"update_time", json::FieldKind::OptText},
                                       {"name", json::FieldKind::OptText},
                                       {"update_ticks", json::FieldKind::Counter}});
    const json::Shape together("record", {{"update_time", json::FieldKind::OptText},
                                          {"name", json::FieldKind::OptText},
                                          {"update_tick", json::FieldKind::Counter}});
    const auto printed = [](const json::Shape& shape, std::string text) {
        auto body = json::body_of(text);
        if (!body) return "error: " + body.error().text();
        if (Error err = json::check(*body, {&shape})) return "error: " + err.text();
        std::string out;
        json::print(*body, {&shape}, {out}, {});
        return out;
    };
    EXPECT_EQ(printed(together, R"({"update_tick":3,"x":1,"NAME":"n","update_time":"t"})"),
              "{\n  \"name\": \"n\",\n  \"update_tick\": 3,\n  \"update_time\": \"t\"\n}");
    EXPECT_EQ(printed(together, R"({"update_tick":-3})"),
              "error: json: key \"update_tick\": expected an unsigned integer, found a negative number");
    EXPECT_EQ(printed(apart, R"({"UPDATE_TICKS":3,"update_time":"t","UPDATE_TIME":"u"})"),
              "{\n  \"update_ticks\": 3,\n  \"update_time\": \"t\"\n}");
    EXPECT_EQ(printed(together, R"({"UPDATE_TICK":3,"update_time":"t","UPDATE_TIME":"u"})"),
              "{\n  \"update_tick\": 3,\n  \"update_time\": \"t\"\n}");
}

TEST(Body, NestingIsLimitedAsInParse) {
    const auto nested = [](std::size_t levels) {
        return R"({"metadata":{"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    // The record and its metadata take two levels. (Printed, the deepest would take 200 MB of blanks.)
    const std::string deepest = nested(json::kMaxDepth - 2);
    json::BodyReceiver reader;
    ASSERT_TRUE(reader.write(deepest.data(), deepest.size() / 2));
    ASSERT_TRUE(reader.write(deepest.data() + deepest.size() / 2, deepest.size() - deepest.size() / 2));
    auto checked = reader.finish();
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
    EXPECT_FALSE(json::check(*checked, {&sdk::thingShape()}));

    const std::string deeper = nested(json::kMaxDepth - 1);
    const std::string error = streamed(Kind::Thing, deeper, {deeper.size() / 2}, false);
    EXPECT_EQ(error, typed(Kind::Thing, deeper, false));
    EXPECT_EQ(error.rfind("error: json: nesting deeper than 10000 levels", 0), 0u) << error;
}

} // namespace
} // namespace qv
