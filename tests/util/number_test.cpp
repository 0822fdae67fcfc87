// The number reader: the forms it takes, the two fault kinds, and the
// narrower Go forms with their error texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "util/number.hpp"

namespace vantorel::util {
namespace {

TEST(ReadFloat, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"2.5e-1", 0.25},
      {"007", 7},
      // Plain digits on either side of 15 of them, where the value is
      // certain to be exact.
      {"999999999999999", 999999999999999.0},
      {"9007199254740993", 9007199254740992.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e-400", 0},                                         // too small reads as zero
      {"4.9406564584124654e-324", 4.9406564584124654e-324},  // subnormal kept
      {"inf", inf},
      {"+Infinity", inf},
      {"-INF", -inf},
  };
  for (const auto& c : cases) {
    const auto got = ReadFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* nan : {"nan", "NaN", "+nan", "-nan", "nan(123)"}) {
    const auto got = ReadFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
  EXPECT_TRUE(std::signbit(*ReadFloat("-0")));
}

TEST(ReadFloat, Faults) {
  struct Case {
    std::string in;
    NumberFault want;
  } cases[] = {
      {"", NumberFault::Syntax},
      {"+", NumberFault::Syntax},
      {"-", NumberFault::Syntax},
      {"+-1", NumberFault::Syntax},
      {"++1", NumberFault::Syntax},
      {"--1", NumberFault::Syntax},
      {" 1", NumberFault::Syntax},
      {"1 ", NumberFault::Syntax},
      {".", NumberFault::Syntax},
      {"1e", NumberFault::Syntax},
      {"1e+", NumberFault::Syntax},
      {"1.2.3", NumberFault::Syntax},
      {"1,5", NumberFault::Syntax},
      {"1_000", NumberFault::Syntax},
      {"0x10", NumberFault::Syntax},
      {"0x1p4", NumberFault::Syntax},
      {"infin", NumberFault::Syntax},
      {"ten", NumberFault::Syntax},
      {"1e400", NumberFault::Range},
      {"-1e400", NumberFault::Range},
      {"1e99999999999999999999", NumberFault::Range},
      {std::string(400, '9'), NumberFault::Range},
  };
  for (const auto& c : cases) {
    const auto got = ReadFloat(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " read as " << *got;
    EXPECT_EQ(got.error(), c.want) << c.in;
  }
}

TEST(ParseFloat, GoFormsAndTexts) {
  struct Case {
    std::string in;
    std::string error;  // empty: reads as a number
  } cases[] = {
      {"1.5", ""},
      {"-Inf", ""},
      {"nan", ""},
      {"NAN", ""},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"-nan", R"(strconv.ParseFloat: parsing "-nan": invalid syntax)"},
      {"nan(1)", "strconv.ParseFloat: parsing \"nan(1)\": invalid syntax"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"a\tb", R"(strconv.ParseFloat: parsing "a\tb": invalid syntax)"},
      {"\xff", R"(strconv.ParseFloat: parsing "\xff": invalid syntax)"},
      {"-1e400", R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    const auto got = ParseFloat(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  EXPECT_EQ(NumberFaultText("1\"", NumberFault::Syntax), R"(parsing "1\"": invalid syntax)");
  EXPECT_EQ(ParseFloatFaultText("9e999", NumberFault::Range),
            R"(strconv.ParseFloat: parsing "9e999": value out of range)");
}

TEST(HexDigitValue, EitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(digits[v]), v);
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(digits[v]))), v);
  }
  for (const char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xb0'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << int{c};
  }
}

}  // namespace
}  // namespace vantorel::util
