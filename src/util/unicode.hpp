// Unicode character rules the modules share: which characters are white
// space and how text is lower-cased. Pure functions; any thread may call
// them.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::util {

// Unicode White_Space: ASCII \t \n \v \f \r and space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Anything else, -1 (an undecodable byte) included, is not.
bool IsSpaceRune(int r);

// Removes Unicode white space from both ends.
std::string_view TrimSpaceText(std::string_view text);

// Unicode simple lower-casing, as size units and level words are compared.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLowerText(std::string_view text);

// ASCII lower-casing of one byte; every other byte stays as it is, whatever
// the process locale.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace vantorel::util
