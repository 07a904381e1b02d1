// Parsing, the compact and pretty writers and the decoding rules.
#include "pkg/json/json.h"

#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>

namespace {

namespace json = qv::json;

json::value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().text();
    return v ? std::move(*v) : json::value();
}

std::string pretty(std::string_view text, bool colour = false) {
    std::string out;
    json::pretty_to(out, parsed(text), colour);
    return out;
}

std::string quoted(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

TEST(WriteString, Escapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"<a href=\"x\">&amp;</a>", "\"<a href=\\\"x\\\">&amp;</a>\""},
        {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        // C1 controls (U+0080..U+009F) are escaped like C0; U+00A0 on is text.
        {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", "\"\\u0080\\u0085\\u009b\\u009f\xc2\xa0\""},
        {"\x9b[31m", "\"\xef\xbf\xbd[31m\""}, // a lone 0x9B is invalid UTF-8
        {"\b\f", "\"\\u0008\\u000c\""},
        {"\xe2\x80\xa8 \xe2\x80\xa9", "\"\\u2028 \\u2029\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Invalid UTF-8: each maximal ill-formed subpart becomes one U+FFFD.
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\x80\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                 // overlong lead
        {"\xe2\x82", "\"\xef\xbf\xbd\""},                             // cut short at the end
        {"\xe2\x82x", "\"\xef\xbf\xbdx\""},                           // cut short before ASCII
        {"\xf0\x9f\x98", "\"\xef\xbf\xbd\""},                         // four-byte cut short
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // encoded surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // above U+10FFFF
        {"\xe0\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                 // overlong three-byte
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(quoted(in), want) << in;
}

TEST(Parse, InvalidTextInStringsReadsAsReplacement) {
    EXPECT_EQ(json::serialize(parsed("[\"a\xff\", \"\\ud800x\", \"\\udc00\", \"\\ud83d\\ude00\"]")),
              "[\"a\xef\xbf\xbd\",\"\xef\xbf\xbdx\",\"\xef\xbf\xbd\",\"\xf0\x9f\x98\x80\"]");
    EXPECT_EQ(json::serialize(parsed(R"(["\u0000","\/"])")), R"(["\u0000","/"])");
}

TEST(Parse, ErrorsGivePosition) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "json: unexpected end of input at line 1, column 1"},
        {"   ", "json: unexpected end of input at line 1, column 4"},
        {"[1,2", "json: unexpected end of input at line 1, column 5"},
        {"\"abc", "json: unexpected end of input at line 1, column 5"},
        {"[1,\n  2,\n  x]", "json: invalid character 'x' at line 3, column 3"},
        {"{\"a\" 1}", "json: invalid character '1' at line 1, column 6"},
        {"\x01", "json: invalid byte 0x01 at line 1, column 1"},
        {"{\"a\":1} x", "json: unexpected data after the document at line 1, column 9"},
        {"[1]\n\n]", "json: unexpected data after the document at line 3, column 1"},
        {"\"\\x\"", "json: invalid character 'x' at line 1, column 3"},
        {"[\"\\ud800\", 1,]", "json: invalid character ']' at line 1, column 14"},
    };
    for (auto [in, want] : cases) {
        auto v = json::parse(in);
        ASSERT_FALSE(v) << in;
        EXPECT_EQ(v.error().text(), want) << in;
    }
}

std::string nested(std::size_t depth, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i)
        s += objects ? "{\"k\":" : "[";
    s += "1";
    for (std::size_t i = 0; i < depth; ++i)
        s += objects ? '}' : ']';
    return s;
}

// Runs f on a thread with a 256 KB stack: a writer that recursed per level would overflow it within a
// few thousand levels.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Parse, DeepNesting) {
    for (bool objects : {false, true}) {
        std::string text = nested(json::kMaxDepth, objects);
        json::value v = parsed(text);
        std::string compact;
        on_small_stack([&] { compact = json::serialize(v); });
        EXPECT_TRUE(compact == text);

        auto deeper = json::parse(nested(100000, objects));
        ASSERT_FALSE(deeper);
        EXPECT_EQ(deeper.error().text(), "json: nesting deeper than 10000 levels at line 1, column " +
                                             std::to_string((objects ? 5 : 1) * json::kMaxDepth + 1));
    }
}

// The pretty text grows with the square of the depth (each line is indented by its level), so a
// few thousand levels are as deep as it is useful to print.
TEST(Pretty, DeepNesting) {
    const std::string text = nested(4000, true);
    json::value v = parsed(text);
    std::string out;
    on_small_stack([&] { json::pretty_to(out, v, false); });
    EXPECT_TRUE(out.starts_with("{\n  \"k\": {\n    \"k\": {\n"));
    EXPECT_TRUE(out.ends_with("\n    }\n  }\n}"));
    EXPECT_TRUE(json::serialize(parsed(out)) == text);
}

// Values built in code can nest deeper than parse allows; the compact writer must not recurse on them.
// Boost.JSON's own destructor does recurse, so the test takes the value apart level by level.
TEST(Serialize, HundredThousandLevels) {
    constexpr std::size_t depth = 100000;
    json::value root = json::array();
    json::value* cur = &root;
    for (std::size_t i = 0; i < depth; ++i) {
        if (i % 2 == 0) {
            cur = &cur->get_array().emplace_back(json::object());
        } else {
            cur = &cur->get_object().emplace("k", json::array()).first->value();
        }
    }
    std::string compact;
    on_small_stack([&] { compact = json::serialize(root); });
    EXPECT_EQ(compact.size(), depth / 2 * 6 + depth / 2 * 2 + 2);
    EXPECT_EQ(compact.substr(0, 12), "[{\"k\":[{\"k\":");

    std::vector<json::value> work;
    work.push_back(std::move(root));
    while (!work.empty()) {
        json::value v = std::move(work.back());
        work.pop_back();
        if (v.is_array()) {
            for (json::value& e : v.get_array())
                work.push_back(std::move(e));
        } else if (v.is_object()) {
            for (auto& m : v.get_object())
                work.push_back(std::move(m.value()));
        }
    }
}

// parse -> serialize -> parse -> serialize settles after the first round.
TEST(Serialize, RoundTripIsStable) {
    const std::string_view docs[] = {
        R"({"b":1,"a":[1,-0,-0.0,1.50,1e400,-1e-7,12345678901234567890,-9223372036854775808]})",
        "[\"\\u2028\\u0000\\ud800\", \"\xff\xfe\", \"\xc3\xa9\\ud83d\\ude00\", \"\\/<>&\"]",
        R"({"":{"":{"":[[],{},null,true,false]}}})",
        "  \n\t{ \"k\" : \"v\" }  \n",
    };
    for (std::string_view doc : docs) {
        std::string once = json::serialize(parsed(doc));
        EXPECT_EQ(json::serialize(parsed(once)), once) << doc;
        // The pretty text is JSON too and reads back as the same value (members sorted).
        EXPECT_EQ(parsed(pretty(doc)), parsed(once)) << doc;
    }
    EXPECT_EQ(json::serialize(parsed(docs[0])),
              R"({"b":1,"a":[1,0,0,1.5,null,-1e-7,12345678901234567890,-9223372036854775808]})");
}

TEST(Decode, FindPrefersExactKey) {
    json::value v = parsed(R"({"NAME":"first","Name":"second","name":"exact","Other":1})");
    const json::object& o = v.get_object();
    EXPECT_EQ(json::find(o, "name")->get_string(), "exact");
    EXPECT_EQ(json::find(o, "nAmE")->get_string(), "first");
    EXPECT_EQ(json::find(o, "other")->get_int64(), 1);
    EXPECT_EQ(json::find(o, "othe"), nullptr);
}

TEST(Decode, Record) {
    auto rec = json::as_record(parsed("{\"a\":1}"), "thing");
    ASSERT_TRUE(rec);
    EXPECT_NE(*rec, nullptr);
    rec = json::as_record(parsed("null"), "thing");
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec, nullptr);
    rec = json::as_record(parsed("[]"), "thing");
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().text(), "json: cannot decode thing: expected an object, found an array");
    rec = json::as_record(parsed("\"x\""), "channels page");
    EXPECT_EQ(rec.error().text(), "json: cannot decode channels page: expected an object, found a string");
}

// Decodes member "v" of {"v": <member>} (no member when empty) through the key "V"; returns the error text
// (empty on success) and leaves the field in `field`.
template <class T> std::string decode(std::string_view member, T& field) {
    json::value doc = parsed(member.empty() ? "{}" : "{\"v\":" + std::string(member) + "}");
    return json::get(doc.get_object(), "V", field).text();
}

TEST(Decode, WholeNumbers) {
    struct Case {
        std::string_view member;
        std::uint64_t want;
        std::string_view error;
    };
    const Case unsigned_cases[] = {
        {"5", 5, ""},
        {"18446744073709551615", 18446744073709551615u, ""},
        {"1e2", 100, ""},
        {"7.0", 7, ""},
        {"", 42, ""},
        {"null", 42, ""},
        {"-1", 42, "json: key \"V\": expected an unsigned integer, found a negative number"},
        {"-1e0", 42, "json: key \"V\": expected an unsigned integer, found a negative number"},
        {"1.5", 42, "json: key \"V\": expected an unsigned integer, found a fractional number"},
        {"18446744073709551616", 42,
         "json: key \"V\": expected an unsigned integer, found a number out of range"},
        {"\"5\"", 42, "json: key \"V\": expected an unsigned integer, found a string"},
        {"[5]", 42, "json: key \"V\": expected an unsigned integer, found an array"},
    };
    for (const Case& c : unsigned_cases) {
        std::uint64_t field = 42;
        EXPECT_EQ(decode(c.member, field), c.error) << c.member;
        EXPECT_EQ(field, c.want) << c.member;
    }
    std::int64_t n = 42;
    EXPECT_EQ(decode("-9223372036854775808", n), "");
    EXPECT_EQ(n, INT64_MIN);
    EXPECT_EQ(decode("9223372036854775808", n),
              "json: key \"V\": expected an integer, found a number out of range");
    EXPECT_EQ(decode("-2.5", n), "json: key \"V\": expected an integer, found a fractional number");
    EXPECT_EQ(decode("true", n), "json: key \"V\": expected an integer, found a boolean");
    EXPECT_EQ(n, INT64_MIN);
}

TEST(Decode, OtherKinds) {
    std::string s = "keep";
    EXPECT_EQ(decode("null", s), "");
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(decode("\"x\"", s), "");
    EXPECT_EQ(s, "x");
    EXPECT_EQ(decode("1", s), "json: key \"V\": expected a string, found a number");

    double d = 0;
    EXPECT_EQ(decode("12345678901234567890", d), "");
    EXPECT_EQ(d, 12345678901234567890.0);
    EXPECT_EQ(decode("{}", d), "json: key \"V\": expected a number, found an object");

    std::optional<double> od;
    EXPECT_EQ(decode("null", od), "");
    EXPECT_FALSE(od);
    EXPECT_EQ(decode("0.5", od), "");
    EXPECT_EQ(od, 0.5);

    std::optional<bool> ob;
    EXPECT_EQ(decode("false", ob), "");
    EXPECT_EQ(ob, false);
    EXPECT_EQ(decode("\"true\"", ob), "json: key \"V\": expected a boolean, found a string");

    std::optional<std::string> os;
    EXPECT_EQ(decode("\"\"", os), "");
    EXPECT_EQ(os, "");
    EXPECT_EQ(decode("false", os), "json: key \"V\": expected a string, found a boolean");

    json::object meta;
    EXPECT_EQ(decode("null", meta), "");
    EXPECT_TRUE(meta.empty());
    EXPECT_EQ(decode(R"({"n":12345678901234567890,"x":{"y":[1.50]}})", meta), "");
    EXPECT_EQ(json::serialize(meta), R"({"n":12345678901234567890,"x":{"y":[1.5]}})");
    EXPECT_EQ(decode("[1]", meta), "json: key \"V\": expected an object, found an array");

    std::optional<std::vector<std::string>> list;
    EXPECT_EQ(decode("null", list), "");
    EXPECT_FALSE(list);
    EXPECT_EQ(decode("[]", list), "");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(decode(R"(["a","b"])", list), "");
    EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(decode(R"(["a",null])", list), "json: key \"V\": element 1: expected a string, found null");
    EXPECT_EQ(decode(R"("a")", list), "json: key \"V\": expected an array of strings, found a string");
}

TEST(Decode, List) {
    json::value doc = parsed(R"({"items":[{"n":1},{"n":"x"}]})");
    std::optional<std::vector<std::uint64_t>> out;
    qv::Error err =
        json::get_list(doc.get_object(), "items", out, [](const json::value& e, std::uint64_t& n) {
            return json::get(e.get_object(), "n", n);
        });
    EXPECT_EQ(err.text(), "json: key \"n\": expected an unsigned integer, found a string");
    EXPECT_FALSE(out);
}

} // namespace
