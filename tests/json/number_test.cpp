// Number form: ECMAScript's Number::toString for doubles, exact decimal digits for 64-bit integers.
#include "pkg/json/fields.h"
#include "pkg/json/json.h"
#include "pkg/json/raw.h"
#include "tests/support/app.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <unistd.h>

namespace {

using qv::json::format_double;

// The name is also the expected text, so names repeat: 0.0 and -0.0 both give "0", infinity and
// NaN both give "null".
struct DoubleRow {
    std::string name; // the text wanted
    double d;
};

void PrintTo(const DoubleRow& r, std::ostream* os) {
    *os << r.name;
}

// Each double as ECMAScript's Number::toString writes it.
const std::vector<DoubleRow> kDoubles = {
    {"1.5", 1.5},
    {"0.1", 0.1},
    {"-2.25", -2.25},
    {"100", 100},
    {"1e+21", 1e21},
    {"100000000000000000000", 1e20},
    {"123456789012345680000", 123456789012345680000.0},
    {"0.000001", 1e-6},
    {"0.0000015", 1.5e-6},
    {"1e-7", 1e-7},
    {"-1.25e-7", -1.25e-7},
    {"1.7976931348623157e+308", 1.7976931348623157e308},
    {"5e-324", 5e-324},
    {"0", -0.0},
    {"0", 0.0},
    {"9007199254740992", 9007199254740993.0},
    {"0.30000000000000004", 0.30000000000000004},
    {"null", std::numeric_limits<double>::infinity()},
    {"null", std::nan("")},
};

class NumberForm : public testing::TestWithParam<DoubleRow> {};

// The rows sit on both sides of each layout switch: 1e20 is written out in full and 1e21 with an
// exponent, 0.000001 in full and 1e-7 with an exponent. 9007199254740993 is 2^53 + 1, which no
// double holds, so the literal itself rounds to the even neighbour and ends in 2.
TEST_P(NumberForm, OfADouble) {
    EXPECT_EQ(format_double(GetParam().d), GetParam().name);
}

// rowName receives the whole table with the index, and it has to produce distinct test names
// although some rows share a name.
INSTANTIATE_TEST_SUITE_P(Doubles, NumberForm, testing::ValuesIn(kDoubles), [](const auto& info) {
    return qv::test::rowName(kDoubles, info.index, [](const DoubleRow& r) { return r.name; });
});

// Free-form JSON keeps every integer's digits; other numbers go through double. A document in
// memory holds what fits 64 bits exactly and the rest as its double.
struct FormRow {
    std::string name;
    std::string in;
    std::string held;     // as free-form text holds it, or its error
    std::string document; // as a document in memory writes it
};

void PrintTo(const FormRow& r, std::ostream* os) {
    *os << r.name;
}

// The last two columns part where a value leaves 64 bits: 18446744073709551616 is 2^64, held digit
// for digit as free-form text but written as 18446744073709552000 from memory, the shortest digits
// of its double padded with zeros. 1e400 parts them too: free-form text refuses it, while a
// document in memory accepts it and writes null.
const std::vector<FormRow> kFormRows = {
    {"past a double's exact integers", "9007199254740993", "9007199254740993", "9007199254740993"},
    {"unsigned 64 bits", "18446744073709551615", "18446744073709551615", "18446744073709551615"},
    {"signed 64 bits", "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
    {"minus zero", "-0", "0", "0"},
    {"minus zero decimal", "-0.0", "0", "0"},
    {"trailing zero", "1.50", "1.5", "1.5"},
    {"exponent", "1E2", "100", "100"},
    {"past 64 bits", "18446744073709551616", "18446744073709551616", "18446744073709552000"},
    {"long negative", "-123456789012345678901234567890", "-123456789012345678901234567890",
     "-1.2345678901234568e+29"},
    {"long in an array", "[123456789012345678901234567890]", "[123456789012345678901234567890]",
     "[1.2345678901234568e+29]"},
    {"too large for a double", "1e400", "json: key \"v\": number out of range", "null"},
    {"underflow", "1e-400", "0", "0"},
    // Decimal literals are read correctly rounded (the nearest double), so they print as sent.
    {"correctly rounded", "7.57801369182106e-11", "7.57801369182106e-11", "7.57801369182106e-11"},
    {"correctly rounded large", "3.8446770955160364e+24", "3.8446770955160364e+24", "3.8446770955160364e+24"},
    {"long integer near a double", "3844677095516036854775808", "3844677095516036854775808",
     "3.844677095516037e+24"},
};

class HeldNumber : public testing::TestWithParam<FormRow> {};

TEST_P(HeldNumber, AndInMemory) {
    // The second argument is the key that errors name, which is why the expected error of the
    // 1e400 row mentions "v".
    auto held = qv::json::RawJson::from_text(GetParam().in, "v");
    EXPECT_EQ(held ? std::string(held->text()) : held.error().text(), GetParam().held);
    auto v = qv::json::parse(GetParam().in);
    // Parsing must succeed for all rows, including 1e400: the range is checked by from_text and
    // not by the parser.
    ASSERT_TRUE(v);
    EXPECT_EQ(qv::json::serialize(*v), GetParam().document);
}

INSTANTIATE_TEST_SUITE_P(Parsed, HeldNumber, testing::ValuesIn(kFormRows), [](const auto& info) {
    return qv::test::rowName(kFormRows, info.index, [](const FormRow& r) { return r.name; });
});

// A sample of doubles: random bit patterns, random short decimals, the neighbours of powers of ten
// (where the layout switches at 1e-7 and 1e21) and integers around 2^53.
std::vector<double> sample() {
    // A fixed seed repeats the same sample from run to run with the same standard library, so a
    // mismatch can be reproduced.
    std::mt19937_64 rng(20240611);
    std::vector<double> out;
    // Infinity and NaN are dropped here because the two sides differ on them by design:
    // format_double writes null, JavaScript writes Infinity or NaN.
    const auto add = [&](double d) {
        if (std::isfinite(d)) out.push_back(d);
    };
    // Random bits spread evenly over the exponents, so very large and very small numbers are as
    // common as ordinary ones. About one in 2048 has the exponent of infinity or NaN and is
    // dropped.
    for (int i = 0; i < 95000; ++i)
        add(std::bit_cast<double>(rng()));
    // Seventeen significant digits are enough to tell any two doubles apart, so the lengths run
    // from short decimals to full precision.
    std::uniform_int_distribution<int> digits(1, 17);
    std::uniform_int_distribution<int> exps(-30, 30);
    for (int i = 0; i < 70000; ++i) {
        std::string s;
        int n = digits(rng);
        for (int j = 0; j < n; ++j)
            s += static_cast<char>('0' + rng() % 10);
        s += "e" + std::to_string(exps(rng));
        add((rng() & 1 ? -1 : 1) * std::strtod(s.c_str(), nullptr));
    }
    // The range goes past both ends on purpose. All of 1e-325 to 9e-325 round to zero, whose upper
    // neighbour is the smallest subnormal; 2e308 and above overflow to infinity, which add drops,
    // while its lower neighbour, the largest double, is kept.
    for (int e = -325; e <= 308; ++e) {
        for (int m = 1; m <= 9; ++m) {
            double d = std::strtod((std::to_string(m) + "e" + std::to_string(e)).c_str(), nullptr);
            add(d);
            add(std::nextafter(d, 0.0));
            add(std::nextafter(d, HUGE_VAL));
            add(-d);
        }
    }
    // The bases are 2^53, 2^52, 2^63 and 2^64. At a power of two the gap between doubles changes,
    // for example from 1 below 2^53 to 2 above it, so the walk takes 2000 values in each direction
    // to cover both spacings.
    for (double base :
         {9007199254740992.0, 4503599627370496.0, 9223372036854775808.0, 18446744073709551616.0}) {
        double d = base;
        double up = base;
        for (int k = 0; k < 2000; ++k) {
            add(d);
            add(up);
            d = std::nextafter(d, 0.0);
            up = std::nextafter(up, HUGE_VAL);
        }
    }
    // Short decimals with up to three places, such as 12345 / 1000 = 12.345, which need few digits
    // to print.
    for (int k = 0; k < 5000; ++k)
        add(static_cast<double>(rng() % 100000) / 1000);
    add(std::numeric_limits<double>::max());
    add(std::numeric_limits<double>::min());
    add(std::numeric_limits<double>::denorm_min());
    return out;
}

TEST(NumberFormOfEveryKind, MatchesNodeString) {
    // The comparison needs a node program on the path; without one the test is skipped rather than
    // failed.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    namespace fs = std::filesystem;
    // The process id in the directory name keeps test processes running at the same time from
    // overwriting each other's files.
    fs::path dir = fs::temp_directory_path() / ("qv-number-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "bits.txt", out = dir / "node.txt", script = dir / "tostring.js";
    // Kept for the whole test because node's answers are matched to the values by position.
    const std::vector<double> values = sample();
    {
        // The inner block closes both streams, so the files are fully written before node opens
        // them.
        std::ofstream f(in);
        char buf[24];
        for (double d : values) {
            // The bits travel as 16 hex digits, so no decimal conversion can alter a value on the
            // way. The highest digit comes first, which matches the big-endian calls in the
            // script. With the newline and the final NUL a line needs 18 of the 24 bytes.
            std::snprintf(buf, sizeof buf, "%016llx\n",
                          static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
            f << buf;
        }
        std::ofstream js(script);
        js << "const fs = require('fs');\n"
              "const b = Buffer.alloc(8), out = [];\n"
              "for (const l of fs.readFileSync(process.argv[2], 'utf8').split('\\n')) {\n"
              "  if (!l) continue;\n"
              "  b.writeBigUInt64BE(BigInt('0x' + l));\n"
              "  out.push(String(b.readDoubleBE(0)));\n"
              "}\n"
              "fs.writeFileSync(process.argv[3], out.join('\\n') + '\\n');\n";
    }
    std::string cmd = "node '" + script.string() + "' '" + in.string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out);
    std::string line;
    std::size_t i = 0, mismatches = 0;
    // Stops at the shorter of the two sides; the check of i afterwards catches missing lines.
    while (std::getline(f, line) && i < values.size()) {
        // The count goes up only when the texts differ, because the increment stands behind &&.
        // All mismatches are counted but only the first 20 are printed with their bits.
        if (format_double(values[i]) != line && ++mismatches <= 20) {
            ADD_FAILURE() << "bits " << std::hex << std::bit_cast<std::uint64_t>(values[i]) << ": ours "
                          << format_double(values[i]) << ", node " << line;
        }
        ++i;
    }
    EXPECT_EQ(i, values.size());
    EXPECT_EQ(mismatches, 0u);
    // Guards the sample itself, so that an accidental cut in its size doesn't pass as success. The
    // loops yield a little under 209000 values.
    EXPECT_GT(values.size(), 200000u);
    fs::remove_all(dir);
}

} // namespace

namespace {

// The decoding rule for numbers: beyond a double's range is an error in any member a record keeps
// (typed or free-form), underflow is zero, long integers keep their digits in free-form values and
// round in typed numeric fields; nothing typed as text reads as a number.
struct Numbers {
    // Starts at -1 because the encoder leaves out zero: an untouched field shows as "v":-1, while
    // 1e-400, read as zero, makes the member vanish and gives {}.
    double v = -1;
    qv::json::RawJson m;
    std::string s;
    std::int64_t n = 0;
};

// One table serves both directions: decoding looks the keys up in it, and write_fields puts the
// members out in its order, v, m, s, n.
constexpr qv::json::Fields<Numbers, 4> kNumbersFields{{
    {"v", &Numbers::v},
    {"m", &Numbers::m},
    {"s", &Numbers::s},
    {"n", &Numbers::n},
}};
// The build stops here if the table doesn't pass the check, before any test runs.
static_assert(qv::json::covers(kNumbersFields));

// Ties the record to the same field table that the test later hands to write_fields, so reading
// and writing can't drift apart on keys.
qv::Error from_json(qv::json::Decoder& d, const qv::json::BodyValue& v, Numbers& r) {
    return qv::json::decode_record(d, v, "numbers", r, kNumbersFields);
}

struct NumberRow {
    std::string name;
    std::string doc;
    std::string want; // the record's encoding, or the error
};

void PrintTo(const NumberRow& r, std::ostream* os) {
    *os << r.name;
}

// Values that aren't kept aren't checked: 1e400 under an unknown key passes, and so does 1e400
// under an inner key whose later value 2 replaces it. The same number that stays in the record is
// an error, naming the outer key "m" even when it sits deeper.
const std::vector<NumberRow> kNumberRows = {
    {"too large", R"({"v":1e400})", "json: key \"v\": number out of range"},
    {"too large negative", R"({"v":-1e400})", "json: key \"v\": number out of range"},
    {"underflow is zero", R"({"v":1e-400})", "{}"},
    {"too large inside free-form", R"({"m":{"a":[1,{"b":1e400}]}})", "json: key \"m\": number out of range"},
    {"long integers keep their digits in free-form", R"({"m":{"a":123456789012345678901234567890,"b":-0}})",
     R"({"v":-1,"m":{"a":123456789012345678901234567890,"b":0}})"},
    {"of a repeated key only the last value counts", R"({"m":{"a":1e400,"a":2}})", R"({"v":-1,"m":{"a":2}})"},
    {"a long integer is no text", R"({"s":123456789012345678901234567890})",
     "json: key \"s\": expected a string, found a number"},
    {"a long integer is no counter", R"({"n":123456789012345678901234567890})",
     "json: key \"n\": expected an integer, found a number out of range"},
    {"a text that begins with byte 0xFF stays a text",
     "{\"s\":\"\xff"
     "123\"}",
     "{\"v\":-1,\"s\":\"\xef\xbf\xbd"
     "123\"}"},
    {"members of no field are not looked at", R"({"ignored":1e400})", R"({"v":-1})"},
    {"a typed numeric field rounds a long integer", R"({"v":123456789012345678901234567890})",
     R"({"v":1.2345678901234568e+29})"},
};

class NumberRule : public testing::TestWithParam<NumberRow> {};

TEST_P(NumberRule, DecodedMembers) {
    Numbers r;
    std::string out;
    // A row expects either an error or an encoding in the same column. If decoding fails where an
    // encoding was expected, the message differs from it and the row fails here; the return keeps
    // a half-filled record from being encoded.
    if (qv::Error e = qv::json::decode(GetParam().doc, r)) {
        EXPECT_EQ(e.text(), GetParam().want);
        return;
    }
    // Encoding the whole record shows the decoded member and also that the other fields kept their
    // starting values.
    qv::json::write_fields(out, r, kNumbersFields);
    EXPECT_EQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Numbers, NumberRule, testing::ValuesIn(kNumberRows), [](const auto& info) {
    return qv::test::rowName(kNumberRows, info.index, [](const NumberRow& r) { return r.name; });
});

} // namespace
