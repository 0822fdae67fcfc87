// Which code points the %q quoting keeps raw, and the quoted texts.
#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace vantorel::util {
namespace {

TEST(IsPrintRune, FollowsTheUnicodeCategories) {
  struct Case {
    int r;
    bool want;
  } cases[] = {
      // ASCII: space prints, controls do not.
      {0x00, false},
      {0x1F, false},
      {0x20, true},
      {0x7E, true},
      {0x7F, false},
      // Controls, separators and format characters beyond ASCII.
      {0x85, false},     // next line, C1 control
      {0xA0, false},     // no-break space, Zs
      {0xAD, false},     // soft hyphen, Cf
      {0x061C, false},   // Arabic letter mark, Cf
      {0x08E2, false},   // Arabic disputed end of ayah, Cf
      {0x200B, false},   // zero-width space, Cf
      {0x2028, false},   // line separator, Zl
      {0x3000, false},   // ideographic space, Zs
      {0xFEFF, false},   // byte order mark, Cf
      {0x1D173, false},  // musical symbol begin beam, Cf
      {0xE0001, false},  // language tag, Cf
      // Unassigned, surrogates, private use, noncharacters, out of range.
      {0x0378, false},
      {0x2A6E0, false},  // right after CJK Extension B
      {0x323B0, false},  // right after CJK Extension H
      {0xD800, false},
      {0xE000, false},
      {0xF0000, false},
      {0xFDD0, false},
      {0xFFFE, false},
      {0x10FFFF, false},
      {0x110000, false},
      {-1, false},
      // Letters, marks, numbers, punctuation, symbols.
      {0xA1, true},     // inverted exclamation mark, Po
      {0xE9, true},     // e with acute, Ll
      {0x0300, true},   // combining grave accent, Mn
      {0x0660, true},   // Arabic-Indic digit zero, Nd
      {0x4E2D, true},   // CJK ideograph inside a First/Last range
      {0x9FFF, true},   // last CJK ideograph of that range
      {0xAC00, true},   // first Hangul syllable
      {0xFFFD, true},   // replacement character, So
      {0x10000, true},  // first code point past the BMP
      {0x1F600, true},  // grinning face, So
      {0x2A6DF, true},  // last of CJK Extension B
      {0x323AF, true},  // last of CJK Extension H
      {0xE01EF, true},  // last variation selector, Mn
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrintRune(c.r), c.want) << std::hex << "U+" << c.r;
  }
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text ~", R"("plain text ~")"},
      {"say \"hi\" C:\\dir", R"("say \"hi\" C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Bytes that are not UTF-8: stray, truncated, overlong, a surrogate.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable non-ASCII stays raw.
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Other code points as \u or \U with lower-case hex.
      {"\xc2\x85", R"("\u0085")"},
      {"1\xc2\xa0"
       "000",
       R"("1\u00a0000")"},
      {"soft\xc2\xad"
       "hyphen",
       R"("soft\u00adhyphen")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbfkey", R"("\ufeffkey")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace vantorel::util
