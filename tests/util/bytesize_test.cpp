/*
 * Pins down how ParseByteSize turns text such as "10MB" into a byte count, and the exact message
 * of each kind of failure. One table mixes accepted and rejected texts, told apart by whether an
 * error is expected. A second test runs through the unit names in lower and upper case against
 * independently written factors.
 */
#include "util/bytesize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vantorel::util {
namespace {

struct SizeCase {
  std::string text;
  uint64_t bytes;  // when error is empty
  std::string error;
};

TEST(ParseByteSize, Table) {
  // 400 digits exceed the largest double, about 1.8e308, which provokes the out-of-range error.
  const std::string big(400, '9');
  // Commas are dropped, not read as decimal points: "1,5MB" is 15 MB. The number ends at the first
  // character that cannot belong to it, so "1e3" is 1 with the unit "e3", and " 10MB" has an empty
  // number. At the top, 15EiB fits, while 16EiB is 2^64, one more than uint64_t holds. The last
  // row is 2^64 - 1, whose nearest double is also 2^64.
  const SizeCase cases[] = {
      {"10MB", 10'000'000, ""},
      {"10mib", 10'485'760, ""},
      {"1,5MB", 15'000'000, ""},
      {"1,000kb", 1'000'000, ""},
      {"10 MB", 10'000'000, ""},
      {"10 mB \t", 10'000'000, ""},
      {"10\u00a0MB", 10'000'000, ""},  // Unicode white space around the unit
      {"1.5 GB", 1'500'000'000, ""},
      {"512", 512, ""},
      {"0.5k", 500, ""},
      {".5k", 500, ""},
      {"1.", 1, ""},
      {"1.9b", 1, ""},  // truncated toward zero
      {"0", 0, ""},
      {"0." + std::string(400, '0') + "1", 0, ""},  // too small is zero, not an error
      {"9223372036854775808", 9223372036854775808u, ""},
      {"15EiB", 15 * (uint64_t{1} << 60), ""},
      {" 10MB", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"-1MB", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"MB", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {".", 0, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {",,", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1.2.3MB", 0, R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      // A non-ASCII decimal digit belongs to the number and makes it fail.
      {"\u0661\u0660MB", 0, "strconv.ParseFloat: parsing \"\u0661\u0660\": invalid syntax"},
      {big + "B", 0, "strconv.ParseFloat: parsing \"" + big + "\": value out of range"},
      {"10XB", 0, "unhandled size name: xb"},
      {"1e3", 0, "unhandled size name: e3"},
      {"10 M B", 0, "unhandled size name: m b"},
      {"10\u00c0B", 0, "unhandled size name: \u00e0b"},
      {"100000EB", 0, "too large: 100000EB"},
      {"16EiB", 0, "too large: 16EiB"},
      {"18,446,744,073,709,551,615", 0, "too large: 18,446,744,073,709,551,615"},
  };
  for (const SizeCase& c : cases) {
    // The brackets make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE("text: [" + c.text + "]");
    const auto got = ParseByteSize(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so *got is not read without a value.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ParseByteSize, EveryUnitInAnyCase) {
  constexpr uint64_t ki = 1024;
  const std::pair<const char*, uint64_t> units[] = {
      {"", 1},
      {"b", 1},
      {"k", 1000},
      {"kb", 1000},
      {"ki", ki},
      {"kib", ki},
      {"m", 1'000'000},
      {"mb", 1'000'000},
      {"mi", ki * ki},
      {"mib", ki * ki},
      {"g", 1'000'000'000},
      {"gb", 1'000'000'000},
      {"gi", ki * ki * ki},
      {"gib", ki * ki * ki},
      {"t", 1'000'000'000'000},
      {"tb", 1'000'000'000'000},
      {"ti", ki * ki * ki * ki},
      {"tib", ki * ki * ki * ki},
      {"p", 1'000'000'000'000'000},
      {"pb", 1'000'000'000'000'000},
      {"pi", ki * ki * ki * ki * ki},
      {"pib", ki * ki * ki * ki * ki},
      {"e", 1'000'000'000'000'000'000},
      {"eb", 1'000'000'000'000'000'000},
      {"ei", ki * ki * ki * ki * ki * ki},
      {"eib", ki * ki * ki * ki * ki * ki},
  };
  for (const auto& [unit, bytes] : units) {
    std::string upper = unit;
    // The plain offset works because the unit names hold only lower-case ASCII letters; the empty
    // unit skips the loop.
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    for (const std::string& u : {std::string(unit), upper}) {
      SCOPED_TRACE("unit: [" + u + "]");
      // A count of 3 shows that the factor is multiplied. The largest case, 3 * 2^60, still fits
      // in uint64_t.
      const auto got = ParseByteSize("3" + u);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, 3 * bytes);
    }
  }
}

}  // namespace
}  // namespace vantorel::util
