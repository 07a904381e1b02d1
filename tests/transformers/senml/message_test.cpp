// The JSON form of the SenML record: what a reader record looks like after it passed through the
// client. (The texts of the SenML error values are checked where they are shown: the development
// platform's refusals of bad packs.)
#include "pkg/transformers/senml/message.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>
#include <ostream>

namespace qv::transformers::senml {
namespace {

// Decodes a reader record and encodes it again, as the client does on its way to the console.
Result<std::string> roundTrip(std::string_view in) {
    Message m;
    if (Error e = json::decode(in, m)) return fail(e);
    std::string out;
    write_json(out, m);
    return out;
}

// The output is compared as text, so key order and number format count as much as the values: 1e21
// in the input must come out as 1e+21.
struct Case {
    const char* what;
    const char* in;
    const char* out;
};

// A case shows as its description in test listings and failures.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class MessageJSON : public testing::TestWithParam<Case> {};

// The result is checked with ASSERT because reading the text of a failed result would be
// meaningless; the error text is printed instead.
TEST_P(MessageJSON, KeepsExactlyTheKeysThatCarryAValue) {
    auto got = roundTrip(GetParam().in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, GetParam().out);
}

// Two kinds of field are told apart. The value, string_value, data_value, bool_value and sum
// fields are kept whenever they are present, even as zero, false or empty text, and null makes
// them absent. Texts such as name or unit and the two times are dropped when empty or zero. So
// value, time and update_time all given as 0 leave just value. GoogleTest needs a distinct name
// for each case in the suite, so two descriptions must not turn into the same name.
INSTANTIATE_TEST_SUITE_P(
    Rules, MessageJSON,
    testing::Values(
        Case{"only value", R"({"value":21.5})", R"({"value":21.5})"},
        Case{"zero value kept, zero times dropped", R"({"value":0,"time":0,"update_time":0})",
             R"({"value":0})"},
        Case{"null leaves optionals absent", R"({"name":"t","value":null,"sum":null,"bool_value":null,
              "string_value":null,"data_value":null})",
             R"({"name":"t"})"},
        Case{"false, empty text and zero sum kept",
             R"({"bool_value":false,"string_value":"","data_value":"","sum":0})",
             R"({"string_value":"","data_value":"","bool_value":false,"sum":0})"},
        Case{"empty texts dropped", R"({"channel":"","subtopic":"","name":"","unit":"","value":1})",
             R"({"value":1})"},
        Case{"unknown keys dropped", R"({"channel":"c1","bn":"base","extra":{"a":1},"v":3})",
             R"({"channel":"c1"})"},
        Case{"keys matched without regard to case", R"({"Value":1,"UPDATE_TIME":2.5,"Name":"n"})",
             R"({"name":"n","update_time":2.5,"value":1})"},
        Case{"exact key wins over a case variant", R"({"NAME":"upper","name":"exact"})",
             R"({"name":"exact"})"},
        Case{
            "every field, in record order",
            R"({"sum":4,"bool_value":true,"data_value":"d","string_value":"s","value":-1.5,"update_time":1e21,
                 "time":1600000000.123,"unit":"C","name":"temp","protocol":"http","publisher":"p1",
                 "subtopic":"room/1","channel":"c1"})",
            R"({"channel":"c1","subtopic":"room/1","publisher":"p1","protocol":"http","name":"temp","unit":"C",)"
            R"("time":1600000000.123,"update_time":1e+21,"value":-1.5,"string_value":"s","data_value":"d",)"
            R"("bool_value":true,"sum":4})"},
        Case{"null record is empty", "null", "{}"}),
    [](const auto& info) { return test::caseName(info.param.what); });

// The message gives the key as the record spells it, not as the input does: "Channel" is reported
// as "channel". An array at the top level has no key to name, so the error speaks of the whole
// message, while a top-level null is accepted as an empty record.
TEST(MessageJSON, ValueOfTheWrongKindIsAnErrorNamingTheKey) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"value":"21.5"})", R"(json: key "value": expected a number, found a string)"},
        {R"({"time":true})", R"(json: key "time": expected a number, found a boolean)"},
        {R"({"bool_value":1})", R"(json: key "bool_value": expected a boolean, found a number)"},
        {R"({"string_value":5})", R"(json: key "string_value": expected a string, found a number)"},
        {R"({"Channel":["c"]})", R"(json: key "channel": expected a string, found an array)"},
        {R"([1])", "json: cannot decode senml message: expected an object, found an array"},
    };
    for (auto [in, want] : cases) {
        auto got = roundTrip(in);
        // ASSERT leaves the test at the first input that is wrongly accepted, since the next line
        // reads an error that would not exist.
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().text(), want) << in;
    }
}

} // namespace
} // namespace qv::transformers::senml
