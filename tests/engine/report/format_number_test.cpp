// Shortest round-trip number text, digit grouping and base names.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "report/report_format.h"

using namespace vexang;

namespace {

// The 64-byte buffer is part of what the table tests: a candidate text that does not fit it, such
// as the fixed form of 1e300, cannot be chosen.
std::string number(double x) {
    char buf[64];
    format_number(x, buf, sizeof buf);
    return buf;
}

TEST(FormatNumber, Table) {
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {1e-7, "0.0000001"},          // exponent form first, then a fixed form that reads back
        {1e30, "1e+30"},              // no fixed form of at most 24 characters reads back
        {12345.678, "12345.678"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e-5, "0.00001"},
        {1e21, "1000000000000000000000"},  // 22 characters read back
        {1e25, "1e+25"},                   // "%.0f" needs 26
        {123456789012.0, "123456789012"},
        {5e-324, "5e-324"},                  // the smallest subnormal
        {DBL_MAX, "1.7976931348623157e+308"},
        {1e300, "1e+300"},                  // "%.*f" of it does not fit 64 bytes: no candidate
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(number(c.x), c.text) << c.text;
    // The sign printed for a NaN differs between platforms, so both spellings pass and NaN stays
    // out of the table, whose rows need one exact text.
    std::string nan = number(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(nan == "nan" || nan == "-nan") << nan;
}

TEST(FormatNumber, ShortestTextReadsBackBitForBit) {
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> uniform(-1e6, 1e6);
    for (int i = 0; i < 100000; ++i) {
        double x;
        // Odd rounds take raw bit patterns, which reach subnormals, infinities and extreme
        // exponents; even rounds stay within a million of zero.
        if (i % 2) {
            uint64_t bits = rng();
            std::memcpy(&x, &bits, 8);
            // A NaN payload does not survive the trip through text, so the bit comparison below
            // could not hold.
            if (std::isnan(x)) continue;
        } else {
            x = uniform(rng);
        }
        std::string s = number(x);
        double back = std::strtod(s.c_str(), nullptr);
        // Comparing bytes also catches a lost sign on zero, which == would accept.
        ASSERT_EQ(std::memcmp(&back, &x, 8), 0) << s;
        // The longest case is a sign, 17 digits with a point and a three-digit exponent:
        // -1.7976931348623157e+308 has 1 + 18 + 5 = 24 characters.
        ASSERT_LE(s.size(), 24u) << s;
        // Shortest: one significant digit fewer no longer reads back.
        if (s.find('e') != std::string::npos) {
            char fewer[400];
            int digits = 0;
            // Only the digits before the e are significant; those of the exponent must not count.
            // A single digit, as in 5e-324, cannot be shortened and is skipped.
            for (char ch : s.substr(0, s.find('e')))
                if (ch >= '0' && ch <= '9') ++digits;
            if (digits > 1) {
                std::snprintf(fewer, sizeof fewer, "%.*g", digits - 1, x);
                ASSERT_NE(std::strtod(fewer, nullptr), x) << s << " vs " << fewer;
            }
        }
    }
}

TEST(FormatNumber, OutputIsCutToTheBuffer) {
    char small[6];
    // The filler makes a missing terminator show: five characters and the zero must fill all six
    // bytes.
    std::memset(small, 'x', sizeof small);
    format_number(12345.678, small, sizeof small);
    EXPECT_STREQ(small, "12345");
}

TEST(FormatGrouped, GroupsOfThree) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {12345678, "12,345,678"},
        {100000, "100,000"}, {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto& [v, text] : cases) {
        char buf[32];
        format_grouped(v, buf, sizeof buf);
        EXPECT_STREQ(buf, text);
    }
}

TEST(PathBaseName, BothSeparators) {
    EXPECT_STREQ(path_base_name("/a/b/model.cpp"), "model.cpp");
    EXPECT_STREQ(path_base_name("C:\\src\\m.cpp"), "m.cpp");
    EXPECT_STREQ(path_base_name("a/b\\c.cpp"), "c.cpp");
    EXPECT_STREQ(path_base_name("plain.cpp"), "plain.cpp");
    // A trailing separator leaves an empty name, and null comes back as null.
    EXPECT_STREQ(path_base_name("dir/"), "");
    EXPECT_EQ(path_base_name(nullptr), nullptr);
}

}  // namespace
