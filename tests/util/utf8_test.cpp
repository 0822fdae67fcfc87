// The shared UTF-8 decoder and encoder, and the repair built on them.
#include <gtest/gtest.h>

#include <string>

#include "util/utf8.hpp"

namespace vantorel::util {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    int want;
    size_t len;
  } cases[] = {
      {"A", 'A', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Each invalid form counts as one byte.
      {"\x80", -1, 1},              // stray continuation byte
      {"\xc0\xaf", -1, 1},          // overlong, lead byte never valid
      {"\xe0\x80\xaf", -1, 1},      // overlong three-byte form
      {"\xf0\x80\x80\xaf", -1, 1},  // overlong four-byte form
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", -1, 1},  // lead byte past F4
      {"\xe4\xb8", -1, 1},          // truncated at the end
      {"\xe4\x41\x80", -1, 1},      // continuation missing
      {"\xc3\xa9tail", 0xE9, 2},    // stops at the character's end
  };
  for (const auto& c : cases) {
    size_t len = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, len), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.in);
  }
  size_t len = 0;
  EXPECT_EQ(DecodeRune("ab\xe2\x82\xac", 2, len), 0x20AC);  // at an offset
  EXPECT_EQ(len, 3u);
}

TEST(AppendRune, EncodesEveryLengthAndRoundTrips) {
  struct Case {
    int r;
    std::string want;
  } cases[] = {
      {0, std::string(1, '\0')},
      {'z', "z"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendRune(out, c.r);
    EXPECT_EQ(out, "x" + c.want) << std::hex << c.r;
    size_t len = 0;
    EXPECT_EQ(DecodeRune(c.want, 0, len), c.r);
    EXPECT_EQ(len, c.want.size());
  }
}

TEST(ToValidUtf8, ReplacesEachBadByteAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain \xc3\xa9\xf0\x9f\x98\x80", "plain \xc3\xa9\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      // A truncated sequence: every byte of it is replaced on its own.
      {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
      // Past a run of ASCII, within and after the first eight bytes.
      {"abcdefg\xff", "abcdefg\xef\xbf\xbd"},
      {"/var/log/app-1.log\xc3", "/var/log/app-1.log\xef\xbf\xbd"},
      {"0123456789abcdef\xc3\xa9", "0123456789abcdef\xc3\xa9"},
      // Tails shorter than a word, read as the last eight bytes.
      {"abcdefghij\xc3\xa9", "abcdefghij\xc3\xa9"},
      {"abcdefghi\xff", "abcdefghi\xef\xbf\xbd"},
      {"abcdefgh\xe4\xb8\xad", "abcdefgh\xe4\xb8\xad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(ToValidUtf8(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
  }
}

TEST(RuneCount, CountsCharactersAndBadBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x98\x80"), 7u);
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);  // each byte of a truncated sequence
  EXPECT_EQ(RuneCount("a\xff\x80z"), 4u);
}

}  // namespace
}  // namespace vantorel::util
