// Every form of a record comes from one table of its fields: the printed form (pretty), the compact
// encoding (write_json) and decoding from a mutable document must agree with to_json and with
// decoding from a read-only one.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <gtest/gtest.h>

namespace {

namespace json = qv::json;
namespace sdk = qv::sdk;
namespace senml = qv::transformers::senml;

json::value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::value();
}

template <class T> std::string printed(const T& r, bool colour) {
    std::string out;
    json::PrettyWriter w(out, colour);
    pretty(w, r);
    return out;
}

template <class T> std::string viaDocument(const T& r, bool colour) {
    std::string out;
    json::pretty_to(out, to_json(r), colour);
    return out;
}

// Decodes `text` both ways; the results (or errors) must be the same.
template <class T> void decodesAlike(std::string_view text) {
    SCOPED_TRACE(text);
    T fromConst{};
    const json::value doc = parsed(text);
    qv::Error e1 = from_json(doc, fromConst);
    auto movable = json::parse(text);
    ASSERT_TRUE(movable);
    T fromMutable{};
    qv::Error e2 = from_json(*movable, fromMutable);
    EXPECT_EQ(e1.text(), e2.text());
    if (!e1) {
        EXPECT_EQ(json::serialize(to_json(fromConst)), json::serialize(to_json(fromMutable)));
    }
}

template <class T> void formsAgree(std::string_view text) {
    SCOPED_TRACE(text);
    T r{};
    ASSERT_FALSE(from_json(parsed(text), r));
    for (bool colour : {false, true})
        EXPECT_EQ(printed(r, colour), viaDocument(r, colour));
    decodesAlike<T>(text);
}

TEST(RecordForms, ThingsAndPages) {
    const char* things[] = {
        R"({})",
        R"({"id":"a","name":"n"})",
        R"({"ID":"a","Key":"k","metadata":{"z":1,"a":{"y":[1,{"q":null}],"b":{}},"m":[],"m":2.5}})",
        R"({"id":"","name":"","key":"","metadata":{}})",
        // Keys sort as they are shown: invalid UTF-8 as U+FFFD.
        "{\"metadata\":{\"\xff\":1,\"\xef\xbf\xbd\":2,\"\xef\xbf\xbc\":{\"\xfe\":3},\"z\":4}}",
    };
    for (const char* t : things)
        formsAgree<sdk::Thing>(t);
    formsAgree<sdk::ThingsPage>(R"({"total":3,"offset":1,"limit":2})");
    formsAgree<sdk::ThingsPage>(R"({"things":[],"total":0})");
    formsAgree<sdk::ThingsPage>(R"({"Things":[{"id":"x","metadata":{"k":"v"}},{}],"limit":7})");
    formsAgree<sdk::ChannelsPage>(R"({"channels":[{"id":"c","name":"n","metadata":{"b":true}}],"total":1})");
    formsAgree<sdk::ChannelsPage>(R"({"limit":5})");
    formsAgree<sdk::User>(R"({"id":"u","email":"e@x","metadata":{"role":"admin"}})");
}

TEST(RecordForms, MessagesPages) {
    formsAgree<sdk::MessagesPage>(R"({"total":0,"messages":[]})");
    formsAgree<sdk::MessagesPage>(R"({"total":2})");
    formsAgree<sdk::MessagesPage>(
        R"({"messages":[{"channel":"c","name":"t","unit":"Cel","time":1.5,"value":0,"sum":-2},)"
        R"({"publisher":"p","update_time":3,"string_value":"","bool_value":false,"data_value":"d"},{}],)"
        R"("total":3,"offset":0,"limit":10})");
}

TEST(RecordForms, CompactEncodingMatchesToJSON) {
    const char* texts[] = {R"({})", R"({"name":"a\"b\u0001"})",
                           R"({"id":"i","name":"n","key":"k","metadata":{"x":[1,2.5,"s",null,true,{}]}})"};
    for (const char* text : texts) {
        sdk::Thing t{};
        ASSERT_FALSE(from_json(parsed(text), t));
        std::string out;
        sdk::write_json(out, t);
        EXPECT_EQ(out, json::serialize(to_json(t))) << text;
        sdk::Channel c{.ID = t.ID, .Name = t.Name, .Metadata = t.Metadata};
        out.clear();
        sdk::write_json(out, c);
        EXPECT_EQ(out, json::serialize(to_json(c))) << text;
    }
    std::vector<sdk::Thing> list(2);
    list[1].Name = "b";
    EXPECT_EQ(sdk::encodeList(list), R"([{},{"name":"b"}])");
    EXPECT_EQ(sdk::encodeList(std::vector<sdk::Thing>{}), "[]");
}

// Errors name the same key, and the exact key wins over a case-insensitive one, either way.
TEST(RecordForms, MutableDecodingKeepsTheRules) {
    const char* texts[] = {
        R"({"things":[{"id":1}]})",
        R"({"things":[{"metadata":[]}]})",
        R"({"things":[{"Metadata":{"a":1},"metadata":{"b":2}}]})",
        R"({"things":{}})",
        R"({"things":[{"id":"a"}],"total":"x"})",
        R"({"things":[null,{"id":"b"}]})",
        R"([])",
        R"(null)",
    };
    for (const char* text : texts)
        decodesAlike<sdk::ThingsPage>(text);
    decodesAlike<sdk::MessagesPage>(R"({"messages":[{"time":"x"}]})");
    decodesAlike<sdk::ChannelsPage>(R"({"channels":[{"name":false}]})");
}

} // namespace
