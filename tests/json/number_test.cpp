// Number form: ECMAScript's Number::toString for doubles, exact decimal digits for 64-bit integers.
#include "pkg/json/json.h"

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

TEST(NumberForm, Table) {
    struct Case {
        double d;
        const char* text;
    };
    const Case cases[] = {
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {100, "100"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e-6, "0.000001"},
        {1.5e-6, "0.0000015"},
        {1e-7, "1e-7"},
        {-1.25e-7, "-1.25e-7"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-0.0, "0"},
        {0.0, "0"},
        {9007199254740993.0, "9007199254740992"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_double(c.d), c.text) << c.text;
}

// Integers that arrive as JSON integers keep every digit; other numbers go through double.
TEST(NumberForm, ParsedNumbersKeepTheirForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"9007199254740993", "9007199254740993"},
        {"12345678901234567890", "12345678901234567890"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"1.50", "1.5"},
        {"1E2", "100"},
        // Integers too long for 64 bits keep their digits too.
        {"18446744073709551616", "18446744073709551616"},
        {"-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"[123456789012345678901234567890]", "[123456789012345678901234567890]"},
        // Too large for a double: held as infinity (decoding refuses it, see below).
        {"1e400", "null"},
        {"1e-400", "0"},
        // Decimal literals are read correctly rounded (the nearest double), so they print as sent.
        {"7.57801369182106e-11", "7.57801369182106e-11"},
        {"3.8446770955160364e+24", "3.8446770955160364e+24"},
        {"3844677095516036854775808", "3844677095516036854775808"},
    };
    for (auto [in, out] : cases) {
        auto v = qv::json::parse(in);
        ASSERT_TRUE(v) << in;
        EXPECT_EQ(qv::json::serialize(*v), out) << in;
    }
}

// A sample of doubles: random bit patterns, random short decimals, the neighbours of powers of ten
// (where the layout switches at 1e-7 and 1e21) and integers around 2^53.
std::vector<double> sample() {
    std::mt19937_64 rng(20240611);
    std::vector<double> out;
    const auto add = [&](double d) {
        if (std::isfinite(d)) out.push_back(d);
    };
    for (int i = 0; i < 95000; ++i)
        add(std::bit_cast<double>(rng()));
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
    for (int e = -325; e <= 308; ++e) {
        for (int m = 1; m <= 9; ++m) {
            double d = std::strtod((std::to_string(m) + "e" + std::to_string(e)).c_str(), nullptr);
            add(d);
            add(std::nextafter(d, 0.0));
            add(std::nextafter(d, HUGE_VAL));
            add(-d);
        }
    }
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
    for (int k = 0; k < 5000; ++k)
        add(static_cast<double>(rng() % 100000) / 1000);
    add(std::numeric_limits<double>::max());
    add(std::numeric_limits<double>::min());
    add(std::numeric_limits<double>::denorm_min());
    return out;
}

TEST(NumberForm, MatchesNodeString) {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("qv-number-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "bits.txt", out = dir / "node.txt", script = dir / "tostring.js";
    const std::vector<double> values = sample();
    {
        std::ofstream f(in);
        char buf[24];
        for (double d : values) {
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
    while (std::getline(f, line) && i < values.size()) {
        if (format_double(values[i]) != line && ++mismatches <= 20) {
            ADD_FAILURE() << "bits " << std::hex << std::bit_cast<std::uint64_t>(values[i]) << ": ours "
                          << format_double(values[i]) << ", node " << line;
        }
        ++i;
    }
    EXPECT_EQ(i, values.size());
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(values.size(), 200000u);
    fs::remove_all(dir);
}

} // namespace

namespace {

// The decoding rule for numbers: beyond a double's range is an error in any member a record keeps
// (typed or free-form), underflow is zero, long integers keep their digits in free-form values and
// round in typed numeric fields; nothing typed as text reads as a number.
TEST(NumberRule, DecodedMembers) {
    using qv::json::object;
    struct Case {
        const char* doc;
        const char* want;  // "" = decodes; otherwise a part of the error
        const char* shown; // the free-form member as written back, when it decodes
    };
    const Case cases[] = {
        {R"({"v":1e400})", "json: key \"v\": number out of range", ""},
        {R"({"v":-1e400})", "json: key \"v\": number out of range", ""},
        {R"({"v":1e-400})", "", ""},
        {R"({"m":{"a":[1,{"b":1e400}]}})", "json: key \"m\": number out of range", ""},
        {R"({"m":{"a":123456789012345678901234567890,"b":-0}})", "",
         R"({"a":123456789012345678901234567890,"b":0})"},
        {R"({"s":123456789012345678901234567890})", "expected a string, found a number", ""},
        {R"({"n":123456789012345678901234567890})", "found a number out of range", ""},
        {"{\"s\":\"\xff"
         "123\"}",
         "", ""},
        {R"({"ignored":1e400})", "", ""},
    };
    for (const Case& c : cases) {
        auto v = qv::json::parse(c.doc);
        ASSERT_TRUE(v) << c.doc;
        const object& o = v->get_object();
        double d = -1;
        object m;
        std::string s;
        std::uint64_t n = 0;
        qv::Error e = qv::json::get(o, "v", d);
        if (!e) e = qv::json::get(o, "m", m);
        if (!e) e = qv::json::get(o, "s", s);
        if (!e) e = qv::json::get(o, "n", n);
        if (*c.want == '\0') {
            EXPECT_FALSE(e) << c.doc << ": " << e.text();
            if (*c.shown != '\0') {
                EXPECT_EQ(qv::json::serialize(m), c.shown) << c.doc;
            }
            if (o.contains("v")) {
                EXPECT_EQ(d, 0.0) << c.doc;
            }
            // A text that began with byte 0xFF stays a text (shown with U+FFFD).
            if (o.contains("s")) {
                EXPECT_EQ(qv::json::serialize(qv::json::string_value(s)), "\"\xef\xbf\xbd"
                                                                          "123\"");
            }
        } else {
            ASSERT_TRUE(e) << c.doc;
            EXPECT_NE(e.text().find(c.want), std::string::npos) << c.doc << ": " << e.text();
        }
    }
    // A typed numeric field rounds a long integer to a double.
    auto v = qv::json::parse(R"({"v":123456789012345678901234567890})");
    double d = 0;
    EXPECT_FALSE(qv::json::get(v->get_object(), "v", d));
    EXPECT_EQ(d, 1.2345678901234568e29);
}

} // namespace
