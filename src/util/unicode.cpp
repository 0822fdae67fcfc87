#include "util/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include "util/utf8.hpp"

namespace vantorel::util {

namespace {

// The case tables of the C.UTF-8 locale, held apart from the global locale
// so nothing else in the process changes behaviour. Never freed.
locale_t Utf8Ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool IsSpaceRune(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpaceText(std::string_view text) {
  // Every STATS row goes through here: when both ends are ASCII after the
  // ASCII white space, no character needs decoding.
  {
    auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t begin = 0, end = text.size();
    while (begin < end && asciiSpace(text[begin])) ++begin;
    while (end > begin && asciiSpace(text[end - 1])) --end;
    if (begin == end || (static_cast<unsigned char>(text[begin]) < 0x80 &&
                         static_cast<unsigned char>(text[end - 1]) < 0x80)) {
      return text.substr(begin, end - begin);
    }
  }
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len;
    const int r = DecodeRune(text, begin, len);
    if (!IsSpaceRune(r)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len;
    const int r = DecodeRune(text, start, len);
    if (r < 0 || start + len != end) break;
    if (!IsSpaceRune(r)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ToLowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = Utf8Ctype();
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int r = DecodeRune(text, i, len);
    if (r < 0) {
      r = 0xFFFD;
    } else if (r < 0x80) {
      r = static_cast<unsigned char>(AsciiLower(static_cast<char>(r)));
    } else if (loc != static_cast<locale_t>(0)) {
      r = static_cast<int>(towlower_l(static_cast<wint_t>(r), loc));
    }
    AppendRune(out, r);
    i += len;
  }
  return out;
}

}  // namespace vantorel::util
