// Parsing, the compact and pretty writers, the decoding rules and free-form text.
#include "pkg/json/fields.h"
#include "pkg/json/json.h"
#include "tests/support/app.h"

#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>

namespace {

namespace json = qv::json;

// A parse failure is recorded with the text and its error, and the caller then goes on with a null
// value, so one bad input doesn't end the test. The streamed error is evaluated only when the
// expectation fails, so error() isn't asked of a good result.
json::value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().text();
    return v ? std::move(*v) : json::value();
}

// The text goes through parsed first, so what is printed is the value as read: repeated blanks or
// odd escapes in the input leave no trace in the result.
std::string pretty(std::string_view text, bool colour = false) {
    std::string out;
    json::pretty_to(out, parsed(text), colour);
    return out;
}

// The result includes the surrounding quotes, which write_string adds itself, so the expected
// texts in the table carry them too.
std::string escaped(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// Both texts are std::string, so a row can hold NUL bytes, provided it is built with an explicit
// length.
struct EscapeRow {
    std::string name;
    std::string in;
    std::string want;
};

// gtest finds this overload by argument-dependent lookup. Printing just the name keeps raw control
// bytes and broken UTF-8 out of the test output.
void PrintTo(const EscapeRow& r, std::ostream* os) {
    *os << r.name;
}

// A hex escape in a C++ literal takes as many hex digits as follow, so "a\xff" and "b" are
// separate literals; joined, they would read as \xffb. The number of replacements depends on where
// a sequence goes wrong: F0 9F 98 is a valid start cut short and gives one U+FFFD, while in F4 90
// 80 80 the second byte is already illegal after F4, so each of the four bytes gives its own.
const std::vector<EscapeRow> kEscapes = {
    {"plain", "plain", "\"plain\""},
    {"quote and backslash", "q\"b\\s/", "\"q\\\"b\\\\s/\""},
    {"line breaks and tabs", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
    {"markup as it is", "<a href=\"x\">&amp;</a>", "\"<a href=\\\"x\\\">&amp;</a>\""},
    {"C0 controls and DEL", std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
    // C1 controls (U+0080..U+009F) are escaped like C0; U+00A0 on is text.
    {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", "\"\\u0080\\u0085\\u009b\\u009f\xc2\xa0\""},
    {"a lone 0x9B", "\x9b[31m", "\"\xef\xbf\xbd[31m\""},
    {"backspace and form feed", "\b\f", "\"\\u0008\\u000c\""},
    {"line and paragraph separators", "\xe2\x80\xa8 \xe2\x80\xa9", "\"\\u2028 \\u2029\""},
    {"valid UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    // Invalid UTF-8: each maximal ill-formed subpart becomes one U+FFFD.
    {"an invalid byte",
     "a\xff"
     "b",
     "\"a\xef\xbf\xbd"
     "b\""},
    {"lone continuation bytes", "\x80\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"overlong lead", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"cut short at the end", "\xe2\x82", "\"\xef\xbf\xbd\""},
    {"cut short before ASCII", "\xe2\x82x", "\"\xef\xbf\xbdx\""},
    {"four-byte cut short", "\xf0\x9f\x98", "\"\xef\xbf\xbd\""},
    {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"overlong three-byte", "\xe0\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
};

class WriteString : public testing::TestWithParam<EscapeRow> {};

TEST_P(WriteString, Escapes) {
    EXPECT_EQ(escaped(GetParam().in), GetParam().want);
}

// ValuesIn yields the rows in table order, so info.index is also the row's position in kEscapes.
// gtest accepts only letters, digits and underscores in a test name and wants it unique, so a
// row's name with its blanks goes through rowName first.
INSTANTIATE_TEST_SUITE_P(Strings, WriteString, testing::ValuesIn(kEscapes), [](const auto& info) {
    return qv::test::rowName(kEscapes, info.index, [](const EscapeRow& r) { return r.name; });
});

TEST(Parse, InvalidTextInStringsReadsAsReplacement) {
    EXPECT_EQ(json::serialize(parsed("[\"a\xff\", \"\\ud800x\", \"\\udc00\", \"\\ud83d\\ude00\"]")),
              "[\"a\xef\xbf\xbd\",\"\xef\xbf\xbdx\",\"\xef\xbf\xbd\",\"\xf0\x9f\x98\x80\"]");
    // U+0000 is legal inside a string and must not cut it short. The escaped slash is read as a
    // plain slash, and the writer leaves it bare.
    EXPECT_EQ(json::serialize(parsed(R"(["\u0000","\/"])")), R"(["\u0000","/"])");
}

// The expected text is the whole message including the position, so a change of wording breaks
// these rows as well as a change of counting.
struct ParseErrorRow {
    std::string name;
    std::string in;
    std::string want;
};

void PrintTo(const ParseErrorRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<ParseErrorRow> kParseErrors = {
    {"nothing", "", "json: unexpected end of input at line 1, column 1"},
    {"blanks only", "   ", "json: unexpected end of input at line 1, column 4"},
    {"an open array", "[1,2", "json: unexpected end of input at line 1, column 5"},
    {"an open string", "\"abc", "json: unexpected end of input at line 1, column 5"},
    {"a bad character on line 3", "[1,\n  2,\n  x]", "json: invalid character 'x' at line 3, column 3"},
    {"no colon", "{\"a\" 1}", "json: invalid character '1' at line 1, column 6"},
    {"a control byte", "\x01", "json: invalid byte 0x01 at line 1, column 1"},
    {"data after the document", "{\"a\":1} x",
     "json: unexpected data after the document at line 1, column 9"},
    {"data after the document on line 3", "[1]\n\n]",
     "json: unexpected data after the document at line 3, column 1"},
    {"an unknown escape", "\"\\x\"", "json: invalid character 'x' at line 1, column 3"},
    {"a trailing comma after a lone surrogate", "[\"\\ud800\", 1,]",
     "json: invalid character ']' at line 1, column 14"},
};

class ParseError : public testing::TestWithParam<ParseErrorRow> {};

TEST_P(ParseError, GivesThePosition) {
    auto v = json::parse(GetParam().in);
    // This has to be an ASSERT: the next line reads the error, which exists only if parsing
    // failed.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Parse, ParseError, testing::ValuesIn(kParseErrors), [](const auto& info) {
    return qv::test::rowName(kParseErrors, info.index, [](const ParseErrorRow& r) { return r.name; });
});

// Builds depth containers around a single 1, without blanks, so the compact writer should
// reproduce it exactly. Depth 2 gives [[1]] or {"k":{"k":1}}. Each level opens with one character
// for arrays and five for objects, which the column arithmetic in the nesting test relies on.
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
    // The size has to be set before pthread_create, which reads the attributes when it makes the
    // thread.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    // A lambda without captures converts to the plain function pointer pthread_create wants; f
    // itself travels through the void pointer.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // A fatal assertion returns from this helper only, which is why the helper returns void. The
    // calling test goes on with an output that was not filled, and its own checks then fail too.
    ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    // Joining before the return keeps f and the variables it captured by reference alive while the
    // thread runs, and makes what it wrote visible to the caller.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Parse, DeepNesting) {
    for (bool objects : {false, true}) {
        // Exactly kMaxDepth levels must still parse; the limit is inclusive.
        std::string text = nested(json::kMaxDepth, objects);
        json::value v = parsed(text);
        std::string compact;
        // Only the writer runs on the small stack. The value was parsed on the test's own thread
        // and is destroyed there.
        on_small_stack([&] { compact = json::serialize(v); });
        // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which for objects
        // at 10000 levels have 60001 characters each.
        EXPECT_TRUE(compact == text);

        auto deeper = json::parse(nested(100000, objects));
        ASSERT_FALSE(deeper);
        // The error points at the opening bracket of the first level past the limit. With 10000
        // levels before it, that is column 10001 for arrays and 5 * 10000 + 1 = 50001 for objects;
        // the remaining levels of the 100000 don't affect the message.
        EXPECT_EQ(deeper.error().text(), "json: nesting deeper than 10000 levels at line 1, column " +
                                             std::to_string((objects ? 5 : 1) * json::kMaxDepth + 1));
    }
}

// The pretty text grows with the square of the depth (each line is indented by its level), so a
// few thousand levels are as deep as it is useful to print.
TEST(Pretty, DeepNesting) {
    // With two blanks per level, 4000 levels already need 32 million blanks: about 16 million
    // before the members and as many before the closing braces.
    const std::string text = nested(4000, true);
    json::value v = parsed(text);
    std::string out;
    on_small_stack([&] { json::pretty_to(out, v, false); });
    // The two ends show the indent growing by two blanks per level on the way in and shrinking to
    // none on the way out. The middle is covered by reading the text back and comparing its
    // compact form with the input.
    EXPECT_TRUE(out.starts_with("{\n  \"k\": {\n    \"k\": {\n"));
    EXPECT_TRUE(out.ends_with("\n    }\n  }\n}"));
    EXPECT_TRUE(json::serialize(parsed(out)) == text);
}

// Values built in code can nest deeper than parse allows; the compact writer must not recurse on them.
// Boost.JSON's own destructor does recurse, so the test takes the value apart level by level.
TEST(Serialize, HundredThousandLevels) {
    constexpr std::size_t depth = 100000;
    json::value root = json::array();
    // cur points at the innermost container. It stays valid because each container receives a
    // single element and is not touched again once cur has moved into it.
    json::value* cur = &root;
    for (std::size_t i = 0; i < depth; ++i) {
        // Levels alternate: an even step puts an object into the current array, an odd step puts
        // an array under "k" into the current object. Hence get_array and get_object match what
        // cur points at, starting from the root array.
        if (i % 2 == 0) {
            cur = &cur->get_array().emplace_back(json::object());
        } else {
            // emplace returns an iterator and a flag; the iterator leads to the new member, whose
            // value becomes the next level.
            cur = &cur->get_object().emplace("k", json::array()).first->value();
        }
    }
    std::string compact;
    on_small_stack([&] { compact = json::serialize(root); });
    // Each of the 50000 odd steps adds "k":[] with 6 characters, each of the 50000 even steps adds
    // {} with 2, and the root array adds 2, so the text has 400002 characters.
    EXPECT_EQ(compact.size(), depth / 2 * 6 + depth / 2 * 2 + 2);
    EXPECT_EQ(compact.substr(0, 12), "[{\"k\":[{\"k\":");

    std::vector<json::value> work;
    // Moving leaves root null, so nothing deep is left to destroy when the test ends.
    work.push_back(std::move(root));
    while (!work.empty()) {
        // The value leaves the vector before pop_back destroys its slot. Its children are then
        // moved into the work list, so when v dies at the end of the round it holds only nulls and
        // its destructor has no depth to go down.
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
struct RoundTripRow {
    std::string name;
    std::string doc;
};

void PrintTo(const RoundTripRow& r, std::ostream* os) {
    *os << r.name;
}

// The first row is also used by index in a later test that spells out its exact output, so it must
// stay first and changes to it must be made in both places.
const std::vector<RoundTripRow> kRoundTrips = {
    {"numbers", R"({"b":1,"a":[1,-0,-0.0,1.50,1e400,-1e-7,12345678901234567890,-9223372036854775808,1e23]})"},
    {"strings", "[\"\\u2028\\u0000\\ud800\", \"\xff\xfe\", \"\xc3\xa9\\ud83d\\ude00\", \"\\/<>&\"]"},
    {"empty keys and containers", R"({"":{"":{"":[[],{},null,true,false]}}})"},
    {"blanks", "  \n\t{ \"k\" : \"v\" }  \n"},
};

class RoundTrip : public testing::TestWithParam<RoundTripRow> {};

TEST_P(RoundTrip, IsStable) {
    const std::string& doc = GetParam().doc;
    // The first pass may change the text, for instance 1.50 to 1.5 or a lone surrogate to U+FFFD;
    // from then on the text must stay fixed. The pretty form is compared as a value because
    // Boost.JSON objects are equal whatever the order of their members.
    std::string once = json::serialize(parsed(doc));
    EXPECT_EQ(json::serialize(parsed(once)), once);
    // The pretty text is JSON too and reads back as the same value (members sorted).
    EXPECT_EQ(parsed(pretty(doc)), parsed(once));
}

INSTANTIATE_TEST_SUITE_P(Serialize, RoundTrip, testing::ValuesIn(kRoundTrips), [](const auto& info) {
    return qv::test::rowName(kRoundTrips, info.index, [](const RoundTripRow& r) { return r.name; });
});

// A document in memory keeps integers that fit 64 bits exactly, signed or unsigned, and treats the
// rest as doubles: 1.50 becomes 1.5, 1e400 has no finite double and is written as null, and both
// minus zeros become 0. Members stay in the order of the input, b before a.
TEST(Serialize, NumbersOfADocumentInMemory) {
    EXPECT_EQ(json::serialize(parsed(kRoundTrips[0].doc)),
              R"({"b":1,"a":[1,0,0,1.5,null,-1e-7,12345678901234567890,-9223372036854775808,1e+23]})");
}

// Decodes member "v" of {"v": <member>} (no member when empty) through the key "V" into a field of
// kind T that starts as `start`; the field as text, or the error.
template <class T> std::string decoded(std::string_view member, T start, std::string (*show)(const T&)) {
    // An empty member yields {}, so find has nothing to match and the slot stays empty, which is
    // how the table expresses a missing member.
    auto body = json::body_of(member.empty() ? "{}" : "{\"v\":" + std::string(member) + "}");
    // The prefix tells a body that failed to parse from a value that failed to decode, so a row
    // can't pass on the wrong kind of error.
    if (!body) return "parse: " + body.error().text();
    json::Decoder d(*body);
    std::array<std::optional<json::BodyValue>, 1> v;
    // The document says "v" and the lookup says "V", so every row with a member also relies on
    // matching without regard to case. Error texts name the key passed to get, hence the capital
    // letter in kV.
    d.find(d.root(), std::array<std::string_view, 1>{"V"}, v);
    // The field starts with a recognisable value, which shows whether a missing member or null
    // left it alone or reset it.
    T field = std::move(start);
    if (qv::Error e = d.get(v[0], "V", field)) return e.text();
    return show(field);
}

// Turns the kind named in a row into a concrete field type. The unary plus makes each lambda the
// plain function pointer that decoded takes.
std::string decodedAs(std::string_view kind, std::string_view member) {
    // Starting at 42 rather than 0 separates "left as it was" from "decoded as zero": null gives
    // 42, while -0 gives 0.
    if (kind == "uint64")
        return decoded<std::uint64_t>(
            member, 42, +[](const std::uint64_t& n) { return std::to_string(n); });
    if (kind == "int64")
        return decoded<std::int64_t>(
            member, 42, +[](const std::int64_t& n) { return std::to_string(n); });
    if (kind == "double")
        return decoded<double>(
            member, 0, +[](const double& d) { return json::format_double(d); });
    if (kind == "string")
        return decoded<std::string>(
            member, "keep", +[](const std::string& s) { return s; });
    if (kind == "optional double")
        return decoded<std::optional<double>>(
            member, {}, +[](const std::optional<double>& o) {
                return o ? json::format_double(*o) : std::string("absent");
            });
    if (kind == "optional bool")
        return decoded<std::optional<bool>>(
            member, {}, +[](const std::optional<bool>& o) {
                return o ? std::string(*o ? "true" : "false") : std::string("absent");
            });
    if (kind == "optional string")
        return decoded<std::optional<std::string>>(
            member, {}, +[](const std::optional<std::string>& o) {
                // The quotes separate an empty string that is present from an absent one.
                return o ? "\"" + *o + "\"" : std::string("absent");
            });
    if (kind == "metadata")
        return decoded<json::RawJson>(
            member, {}, +[](const json::RawJson& m) {
                // The "empty " mark shows what empty() says next to the held text: null and { }
                // both count as empty and both read as {}.
                return (m.empty() ? std::string("empty ") : std::string()) + std::string(m.text());
            });
    if (kind == "string list")
        return decoded<std::optional<std::vector<std::string>>>(
            member, {}, +[](const std::optional<std::vector<std::string>>& l) {
                if (!l) return std::string("absent");
                // Each element ends with a semicolon, so an empty list prints [] and a list of one
                // empty string would print [;].
                std::string out = "[";
                for (const auto& s : *l)
                    out += s + ";";
                return out + "]";
            });
    // A misspelt kind in the table gives this text and fails its row instead of passing unnoticed.
    return "unknown kind";
}

struct DecodeRow {
    std::string name;
    std::string kind;   // the field's kind
    std::string member; // the value of the member ("": no member)
    std::string want;   // the field as text afterwards, or the error
};

void PrintTo(const DecodeRow& r, std::ostream* os) {
    *os << r.name;
}

// Must stay above kDecodeRows: variables of one source file are initialised in order, and the rows
// build their texts from it.
const std::string kV = "json: key \"V\": ";

// Integer fields judge the value and not its spelling: 7.0 and 1e2 are whole and accepted, 1.5 is
// not. One past the largest unsigned value, 18446744073709551616, is out of range, and a negative
// integer too long for 64 bits is reported as out of range rather than negative. Elements of a
// list are numbered from 0 in errors, so the null in ["a",null] is element 1.
const std::vector<DecodeRow> kDecodeRows = {
    {"unsigned", "uint64", "5", "5"},
    {"unsigned at its largest", "uint64", "18446744073709551615", "18446744073709551615"},
    {"unsigned from an exponent", "uint64", "1e2", "100"},
    {"unsigned from a whole decimal", "uint64", "7.0", "7"},
    {"unsigned without a member", "uint64", "", "42"},
    {"unsigned from null", "uint64", "null", "42"},
    {"unsigned from -0", "uint64", "-0", "0"},
    {"unsigned negative", "uint64", "-1", kV + "expected an unsigned integer, found a negative number"},
    {"unsigned negative exponent", "uint64", "-1e0",
     kV + "expected an unsigned integer, found a negative number"},
    {"unsigned fractional", "uint64", "1.5", kV + "expected an unsigned integer, found a fractional number"},
    {"unsigned past 64 bits", "uint64", "18446744073709551616",
     kV + "expected an unsigned integer, found a number out of range"},
    {"unsigned long negative", "uint64", "-123456789012345678901234",
     kV + "expected an unsigned integer, found a number out of range"},
    {"unsigned from a string", "uint64", "\"5\"", kV + "expected an unsigned integer, found a string"},
    {"unsigned from an array", "uint64", "[5]", kV + "expected an unsigned integer, found an array"},
    {"signed at its smallest", "int64", "-9223372036854775808", "-9223372036854775808"},
    {"signed past its largest", "int64", "9223372036854775808",
     kV + "expected an integer, found a number out of range"},
    {"signed fractional", "int64", "-2.5", kV + "expected an integer, found a fractional number"},
    {"signed from a boolean", "int64", "true", kV + "expected an integer, found a boolean"},
    {"signed from an exponent", "int64", "-1e3", "-1000"},
    {"string from null", "string", "null", "keep"},
    {"string", "string", "\"x\"", "x"},
    {"string with escapes", "string", R"("a\u0041\n\ud800")", "aA\n\xef\xbf\xbd"},
    {"string from a number", "string", "1", kV + "expected a string, found a number"},
    {"double from a long integer", "double", "12345678901234567890", "12345678901234567000"},
    {"double from an integer too long for 64 bits", "double", "123456789012345678901234",
     "1.2345678901234569e+23"},
    {"double out of range", "double", "1e400", kV + "number out of range"},
    {"double from an object", "double", "{}", kV + "expected a number, found an object"},
    {"optional double from null", "optional double", "null", "absent"},
    {"optional double", "optional double", "0.5", "0.5"},
    {"optional bool", "optional bool", "false", "false"},
    {"optional bool from a string", "optional bool", "\"true\"", kV + "expected a boolean, found a string"},
    {"optional string empty", "optional string", "\"\"", "\"\""},
    {"optional string from a boolean", "optional string", "false", kV + "expected a string, found a boolean"},
    {"metadata from null", "metadata", "null", "empty {}"},
    {"metadata without members", "metadata", " { } ", "empty {}"},
    {"metadata keeps long integers and its order", "metadata",
     R"({"n":12345678901234567890123, "a" : {"y":[1.50, -0, 1E2, -0.0, 1e-400, true, null]}})",
     R"({"n":12345678901234567890123,"a":{"y":[1.5,0,100,0,0,true,null]}})"},
    {"metadata of a repeated key: the last value at the first place", "metadata",
     R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
    {"metadata strings as write_string escapes ASCII", "metadata", R"({"k\u0001":"\/\u0041\t\u007f"})",
     R"({"k\u0001":"/A\t\u007f"})"},
    {"metadata keeps bytes from 0x80 on", "metadata", "{\"\xff\":\"\xc2\x85\"}", "{\"\xff\":\"\xc2\x85\"}"},
    {"metadata with a number beyond a double", "metadata", R"({"a":[{"b":-1e400}]})",
     kV + "number out of range"},
    {"metadata from an array", "metadata", "[1]", kV + "expected an object, found an array"},
    {"string list from null", "string list", "null", "absent"},
    {"string list empty", "string list", "[]", "[]"},
    {"string list", "string list", R"(["a","b"])", "[a;b;]"},
    {"string list with null", "string list", R"(["a",null])",
     kV + "element 1: expected a string, found null"},
    {"string list from a string", "string list", R"("a")",
     kV + "expected an array of strings, found a string"},
};

class Decode : public testing::TestWithParam<DecodeRow> {};

TEST_P(Decode, FieldKinds) {
    EXPECT_EQ(decodedAs(GetParam().kind, GetParam().member), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rules, Decode, testing::ValuesIn(kDecodeRows), [](const auto& info) {
    return qv::test::rowName(kDecodeRows, info.index, [](const DecodeRow& r) { return r.name; });
});

TEST(Decoder, FindPrefersTheExactKeyThenTheFirstAlikeWithItsLastValue) {
    auto body = json::body_of(
        std::string_view(R"({"NAME":"first","Name":"second","name":"exact","Other":1,"OTHER":2,"Other":3})"));
    ASSERT_TRUE(body);
    json::Decoder d(*body);
    std::array<std::optional<json::BodyValue>, 4> v;
    // The results land in v at the positions of the keys. "name" takes its exact match although
    // two similar keys come earlier; "nAmE" has no exact match and takes the first similar one,
    // NAME. "other" settles on the key Other, which occurs twice, so its last value 3 wins over 1
    // and over OTHER. "othe" shows that a prefix is no match.
    d.find(d.root(), std::array<std::string_view, 4>{"name", "nAmE", "other", "othe"}, v);
    std::string a, b;
    std::uint64_t n = 0;
    // An Error converts to true when it holds one, so EXPECT_FALSE here means the value decoded.
    EXPECT_FALSE(d.get(v[0], "name", a));
    EXPECT_FALSE(d.get(v[1], "nAmE", b));
    EXPECT_FALSE(d.get(v[2], "other", n));
    EXPECT_EQ(a, "exact");
    EXPECT_EQ(b, "first");
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(v[3]);
}

struct RecordRow {
    std::string name;
    std::string text;
    std::string want; // the error, or empty
};

void PrintTo(const RecordRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<RecordRow> kRecords = {
    {"an object", "{\"a\":1}", ""},
    {"null", "null", ""},
    {"an array", "[]", "json: cannot decode thing: expected an object, found an array"},
    {"a string", "\"x\"", "json: cannot decode thing: expected an object, found a string"},
};

class Record : public testing::TestWithParam<RecordRow> {};

// null is accepted without an error but reports found as false, so a caller can tell it from an
// object, even an empty one.
TEST_P(Record, IsAnObjectOrNull) {
    auto body = json::body_of(GetParam().text);
    ASSERT_TRUE(body);
    json::Decoder d(*body);
    bool found = false;
    // This call also sets found, so it has to come before the check of found.
    EXPECT_EQ(d.record(d.root(), "thing", found).text(), GetParam().want);
    EXPECT_EQ(found, GetParam().text.starts_with('{'));
}

INSTANTIATE_TEST_SUITE_P(Decoder, Record, testing::ValuesIn(kRecords), [](const auto& info) {
    return qv::test::rowName(kRecords, info.index, [](const RecordRow& r) { return r.name; });
});

TEST(Decoder, ListOfRecords) {
    auto body = json::body_of(std::string_view(R"({"items":[{"n":1},{"n":"x"}]})"));
    ASSERT_TRUE(body);
    json::Decoder d(*body);
    std::array<std::optional<json::BodyValue>, 1> items;
    d.find(d.root(), std::array<std::string_view, 1>{"items"}, items);
    std::optional<std::vector<std::uint64_t>> out;
    // The callback decodes one element, here by looking up "n" inside it. Its error comes back
    // unchanged, without an element number, unlike the errors of a string list.
    qv::Error err =
        d.list(items[0], "items", out, [](json::Decoder& dd, const json::BodyValue& e, std::uint64_t& n) {
            std::array<std::optional<json::BodyValue>, 1> m;
            dd.find(e, std::array<std::string_view, 1>{"n"}, m);
            return dd.get(m[0], "n", n);
        });
    EXPECT_EQ(err.text(), "json: key \"n\": expected an unsigned integer, found a string");
    // The first element decoded to 1, yet the output stays absent: a failure in a later element
    // doesn't leave a partial list behind.
    EXPECT_FALSE(out);
}

// Free-form text goes into a request body as write_string writes it, whatever bytes it holds.
TEST(RawJson, RequestFormEscapesWhatTheHeldTextKeeps) {
    // The input mixes a broken byte in a key, a C1 control, a line separator and an integer of 23
    // digits. encoded() must replace or escape the first three and leave the digits as they are.
    auto m = json::RawJson::from_text("{\"\xff\":[\"a\xc2\x85\xe2\x80\xa8\\n\\\"\",12345678901234567890123]}",
                                      "metadata");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->encoded(), "{\"\xef\xbf\xbd\":[\"a\\u0085\\u2028\\n\\\"\",12345678901234567890123]}");
    auto plain = json::RawJson::from_text(R"({"a":"b\u00e9"})", "metadata");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->encoded(), "{\"a\":\"b\xc3\xa9\"}");
    // Malformed text gives the parser's own message with its position; the key "metadata" passed
    // in doesn't appear in it.
    EXPECT_EQ(json::RawJson::from_text("{\"a\":", "metadata").error().text(),
              json::parse("{\"a\":").error().text());
}

} // namespace
