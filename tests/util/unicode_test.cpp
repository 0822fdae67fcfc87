// Unicode white space, trimming and lower-casing as sizes, levels and
// syslog-ng's listing use them.
#include <gtest/gtest.h>

#include <string>

#include "util/unicode.hpp"

namespace vantorel::util {
namespace {

TEST(IsSpaceRune, FollowsWhiteSpaceProperty) {
  for (int r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpaceRune(r)) << std::hex << r;
  }
  // Neighbours of the ranges, format characters that look blank, and the
  // decoder's marker for a bad byte.
  for (int r : {-1, 0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x1FFF, 0x200B, 0x200D, 0x2027,
                0x202A, 0x2060, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(IsSpaceRune(r)) << std::hex << r;
  }
}

TEST(TrimSpaceText, BothEndsOnlyWholeCharacters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                  // U+00A0, U+3000
      {"\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xaf", "x"},  // U+2000, U+200A, U+202F
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},              // U+200B is no space
      {"\n1;2\n", "1;2"},
      {"\t\xe3\x80\x80 y;1\n\xc2\xa0\n", "y;1"},  // ASCII and other spaces mixed
      // Bad bytes stop the trim, even the tail of a space's encoding.
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"\x80\xc2\xa0", "\x80"},
      {" \xff ", "\xff"},
      {"x\xe2\x80\x80\x80", "x\xe2\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpaceText(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(ToLowerText, UnicodeAndInvalidBytes) {
  EXPECT_EQ(ToLowerText("DeBuG"), "debug");
  EXPECT_EQ(ToLowerText("\u00c9T\u00c9"), "\u00e9t\u00e9");
  EXPECT_EQ(ToLowerText("\u0394\u0399\u039a"), "\u03b4\u03b9\u03ba");  // Greek
  EXPECT_EQ(ToLowerText("K\u212a"), "k\u006b");  // the Kelvin sign lower-cases to k
  EXPECT_EQ(ToLowerText("A\xff"), "a\uFFFD");
  EXPECT_EQ(ToLowerText("mB \t1"), "mb \t1");
}

TEST(AsciiLower, OnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower('A'), 'a');
  EXPECT_EQ(AsciiLower('Z'), 'z');
  EXPECT_EQ(AsciiLower('a'), 'a');
  EXPECT_EQ(AsciiLower('@'), '@');
  EXPECT_EQ(AsciiLower('['), '[');
  EXPECT_EQ(AsciiLower('\xc9'), '\xc9');  // a Latin-1 byte stays
}

}  // namespace
}  // namespace vantorel::util
