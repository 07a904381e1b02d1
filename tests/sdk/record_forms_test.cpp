// Every form of a record comes from one table of its fields: the record printed from a body by its
// shape, the text it prints from (to_json), the compact encoding (write_json) and decoding must
// agree with one another, and the typed decoding with the check of a body by the record's shape.
#include "pkg/json/print.h"
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>

namespace {

namespace json = qv::json;
namespace sdk = qv::sdk;
namespace senml = qv::transformers::senml;

const json::Shape& shapeOf(const sdk::Thing&) {
    return sdk::thingShape();
}
const json::Shape& shapeOf(const sdk::ThingsPage&) {
    return sdk::thingsPageShape();
}
const json::Shape& shapeOf(const sdk::ChannelsPage&) {
    return sdk::channelsPageShape();
}
const json::Shape& shapeOf(const sdk::MessagesPage&) {
    return sdk::messagesPageShape();
}

// The record's encoding read back as a response body by the record's shape, and printed so.
template <class T> std::string printed(const T& r, bool colour) {
    auto body = json::body_of(to_json(r).text());
    EXPECT_TRUE(body);
    if (!body) return {};
    const json::BodyView view{&shapeOf(r)};
    EXPECT_FALSE(json::check(*body, view));
    std::string out;
    json::print(*body, view, {out}, {.colour = colour});
    return out;
}

// The reference for printed: the generic printer works on the finished document and knows nothing
// of the record type, so a difference in key order, spacing or colour points to the record's own
// writer.
template <class T> std::string viaDocument(const T& r, bool colour) {
    std::string out;
    json::pretty_to(out, to_json(r), colour);
    return out;
}

// Decodes `text`; the encoding decoded again gives the same record, and the typed decoding and the
// check of the body by the record's shape fail alike.
template <class T> void decodesAlike(std::string_view text) {
    SCOPED_TRACE(text);
    T r{};
    qv::Error e = json::decode(text, r);
    if constexpr (requires { shapeOf(r); }) {
        auto body = json::body_of(text);
        ASSERT_TRUE(body);
        EXPECT_EQ(json::check(*body, {&shapeOf(r)}).text(), e.text());
    }
    if (e) return;
    std::string once;
    write_json(once, r);
    T again{};
    ASSERT_FALSE(json::decode(once, again));
    std::string twice;
    write_json(twice, again);
    if (once.find("\xEF\xBF\xBD") == std::string::npos) {
        EXPECT_EQ(once, twice);
        return;
    }
    // Keys that differed only in invalid UTF-8 are sent alike (U+FFFD) and read back as one member.
    T third{};
    ASSERT_FALSE(json::decode(twice, third));
    std::string thrice;
    write_json(thrice, third);
    EXPECT_EQ(twice, thrice);
}

template <class T> void formsAgree(std::string_view text) {
    SCOPED_TRACE(text);
    T r{};
    ASSERT_FALSE(json::decode(text, r));
    if constexpr (requires { shapeOf(r); }) {
        for (bool colour : {false, true})
            EXPECT_EQ(printed(r, colour), viaDocument(r, colour));
    }
    decodesAlike<T>(text);
}

// A row: a text, and what must hold of it read as one kind of record (formsAgree or decodesAlike).
struct FormCase {
    std::string name;
    void (*check)(std::string_view);
    std::string_view text;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name << " " << testing::PrintToString(std::string(c.text));
}

const FormCase kForms[] = {
    // Things and the pages of things, channels and a user: every form agrees.
    {"Thing", formsAgree<sdk::Thing>, R"({})"},
    {"Thing", formsAgree<sdk::Thing>, R"({"id":"a","name":"n"})"},
    {"Thing", formsAgree<sdk::Thing>,
     R"({"ID":"a","Key":"k","metadata":{"z":1,"a":{"y":[1,{"q":null}],"b":{}},"m":[],"m":2.5}})"},
    {"Thing", formsAgree<sdk::Thing>, R"({"id":"","name":"","key":"","metadata":{}})"},
    // Keys sort as they are shown: invalid UTF-8 as U+FFFD.
    {"Thing", formsAgree<sdk::Thing>,
     "{\"metadata\":{\"\xff\":1,\"\xef\xbf\xbd\":2,\"\xef\xbf\xbc\":{\"\xfe\":3},\"z\":4}}"},
    {"ThingsPage", formsAgree<sdk::ThingsPage>, R"({"total":3,"offset":1,"limit":2})"},
    {"ThingsPage", formsAgree<sdk::ThingsPage>, R"({"things":[],"total":0})"},
    {"ThingsPage", formsAgree<sdk::ThingsPage>,
     R"({"Things":[{"id":"x","metadata":{"k":"v"}},{}],"limit":7})"},
    {"ChannelsPage", formsAgree<sdk::ChannelsPage>,
     R"({"channels":[{"id":"c","name":"n","metadata":{"b":true}}],"total":1})"},
    {"ChannelsPage", formsAgree<sdk::ChannelsPage>, R"({"limit":5})"},
    {"User", formsAgree<sdk::User>, R"({"id":"u","email":"e@x","metadata":{"role":"admin"}})"},
    // Pages of messages.
    {"MessagesPage", formsAgree<sdk::MessagesPage>, R"({"total":0,"messages":[]})"},
    {"MessagesPage", formsAgree<sdk::MessagesPage>, R"({"total":2})"},
    {"MessagesPage", formsAgree<sdk::MessagesPage>,
     R"({"messages":[{"channel":"c","name":"t","unit":"Cel","time":1.5,"value":0,"sum":-2},)"
     R"({"publisher":"p","update_time":3,"string_value":"","bool_value":false,"data_value":"d"},{}],)"
     R"("total":3,"offset":0,"limit":10})"},
    // Mutable decoding keeps the rules: errors name the same key, and the exact key wins over a
    // case-insensitive one, either way.
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>, R"({"things":[{"id":1}]})"},
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>, R"({"things":[{"metadata":[]}]})"},
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>,
     R"({"things":[{"Metadata":{"a":1},"metadata":{"b":2}}]})"},
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>, R"({"things":{}})"},
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>, R"({"things":[{"id":"a"}],"total":"x"})"},
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>, R"({"things":[null,{"id":"b"}]})"},
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>, R"([])"},
    {"decoding ThingsPage", decodesAlike<sdk::ThingsPage>, R"(null)"},
    {"decoding MessagesPage", decodesAlike<sdk::MessagesPage>, R"({"messages":[{"time":"x"}]})"},
    {"decoding ChannelsPage", decodesAlike<sdk::ChannelsPage>, R"({"channels":[{"name":false}]})"},
};

class RecordForms : public testing::TestWithParam<FormCase> {};

TEST_P(RecordForms, Agree) {
    GetParam().check(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordForms, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<FormCase>& info) {
                             return qv::test::rowName(kForms, info.index,
                                                      [](const FormCase& c) { return c.name; });
                         });

// The compact encoding of a thing, and of a channel with the same members, is its to_json text.
class CompactEncoding : public testing::TestWithParam<const char*> {};

TEST_P(CompactEncoding, MatchesToJSON) {
    const char* text = GetParam();
    sdk::Thing t{};
    ASSERT_FALSE(json::decode(text, t));
    std::string out;
    sdk::write_json(out, t);
    EXPECT_EQ(out, to_json(t).encoded());
    sdk::Channel c{.ID = t.ID, .Name = t.Name, .Metadata = t.Metadata};
    out.clear();
    sdk::write_json(out, c);
    EXPECT_EQ(out, to_json(c).encoded());
}

const char* const kCompactTexts[] = {
    R"({})", R"({"name":"a\"b\u0001"})",
    R"({"id":"i","name":"n","key":"k","metadata":{"x":[1,2.5,"s",null,true,{}]}})"};
INSTANTIATE_TEST_SUITE_P(Table, CompactEncoding, testing::ValuesIn(kCompactTexts),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return qv::test::rowName(kCompactTexts, info.index,
                                                      [](const char*) { return std::string("thing"); });
                         });

TEST(RecordForms, ListEncoding) {
    std::vector<sdk::Thing> list(2);
    list[1].Name = "b";
    EXPECT_EQ(sdk::encodeList(list), R"([{},{"name":"b"}])");
    EXPECT_EQ(sdk::encodeList(std::vector<sdk::Thing>{}), "[]");
}

// The records that have no printed form of their own: decoding then encoding gives the table's
// order with the empty fields left out.
TEST(RecordForms, ConfigurationCertificateAndConnections) {
    const char* config =
        R"({"state":1,"content":"c","ca_cert":"ca","client_key":"ck","client_cert":"cc",)"
        R"("name":"n","quorvane_key":"k","quorvane_channels":[{"id":"c1","metadata":{"a":1}}],)"
        R"("quorvane_id":"q","external_key":"ek","external_id":"ei","channels":["a","b"],)"
        R"("thing_id":"t"})";
    sdk::BootstrapConfig c{};
    ASSERT_FALSE(json::decode(config, c));
    EXPECT_EQ(
        to_json(c).encoded(),
        R"({"thing_id":"t","channels":["a","b"],"external_id":"ei","external_key":"ek","quorvane_id":"q",)"
        R"("quorvane_channels":[{"id":"c1","metadata":{"a":1}}],"quorvane_key":"k","name":"n",)"
        R"("client_cert":"cc","client_key":"ck","ca_cert":"ca","content":"c","state":1})");
    EXPECT_EQ(to_json(sdk::BootstrapConfig{}).encoded(), "{}");
    EXPECT_EQ(json::decode(R"({"channels":["a",1]})", c).text(),
              R"(json: key "channels": element 1: expected a string, found a number)");
    EXPECT_EQ(json::decode(R"({"quorvane_channels":[{"name":2}]})", c).text(),
              R"(json: key "name": expected a string, found a number)");

    sdk::Cert cert{};
    ASSERT_FALSE(json::decode(R"({"client_cert":"cc","ca_cert":"ca"})", cert));
    EXPECT_EQ(to_json(cert).encoded(), R"({"ca_cert":"ca","client_cert":"cc"})");

    // Both lists are always written; an identifier that begins with the byte 0xFF goes out as a
    // string (U+FFFD), never as a number.
    EXPECT_EQ(to_json(sdk::ConnectionIDs{}).encoded(), R"({"channel_ids":null,"thing_ids":null})");
    sdk::ConnectionIDs ids{.ChannelIDs = std::vector<std::string>{"\xff"
                                                                  "1"},
                           .ThingIDs = std::vector<std::string>{}};
    EXPECT_EQ(to_json(ids).encoded(), "{\"channel_ids\":[\"\xef\xbf\xbd"
                                      "1\"],\"thing_ids\":[]}");
    c = sdk::BootstrapConfig{.Channels = {"\xff"
                                          "2"}};
    EXPECT_EQ(to_json(c).encoded(), "{\"channels\":[\"\xef\xbf\xbd"
                                    "2\"]}");
}

} // namespace
