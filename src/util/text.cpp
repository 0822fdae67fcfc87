/*
 * Turns text into the quoted, escaped form used in messages. Quote wraps the body from
 * AppendQuotedBody, which takes characters from DecodeRune and asks IsPrintRune which of them may
 * stay raw. IsPrintRune answers ASCII by comparison and looks up the rest in two range tables, one
 * up to U+FFFF and one above. QuoteDurationText goes byte by byte instead and uses no table.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/unicode_print_table.hpp"

namespace vantorel::util {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// The binary search below needs sorted, disjoint ranges; the generator
// promises that, and a hand edit that breaks it fails the build.
template <typename Range, size_t N>
constexpr bool Ordered(const Range (&ranges)[N]) {
  // Neighbours may touch but not overlap: a range ending at 5 may be followed by one starting at
  // 6, not at 5.
  for (size_t i = 0; i < N; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i - 1].last >= ranges[i].first) return false;
  }
  return true;
}
static_assert(Ordered(unicode_print::kBmp));
static_assert(Ordered(unicode_print::kSupplementary));

template <typename Range, size_t N, typename T>
bool InRanges(const Range (&ranges)[N], T r) {
  // The last range starting at or before r is the only one that can hold it.
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                                    [](T v, const Range& range) { return v < range.first; });
  // At begin no range starts at or before r, so there is no previous range to look at.
  return it != std::begin(ranges) && r <= std::prev(it)->last;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}
}  // namespace

bool IsPrintRune(int r) {
  if (r < 0x7F) return r >= 0x20;  // ASCII, most of what messages quote
  if (r > 0x10FFFF) return false;
  namespace up = unicode_print;
  // r is at least 0x7F here, so neither cast changes its value.
  if (r <= 0xFFFF) return InRanges(up::kBmp, static_cast<uint16_t>(r));
  return InRanges(up::kSupplementary, static_cast<uint32_t>(r));
}

void AppendQuotedBody(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int r = DecodeRune(s, i, len);
    if (r < 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Both characters are printable, so they must be caught before the IsPrintRune test, which
    // would leave them unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else {
            const bool big = r > 0xFFFF;
            out += big ? "\\U" : "\\u";
            for (int shift = big ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += len;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendQuotedBody(out, s);
  out += '"';
  return out;
}

std::string QuoteDurationText(std::string_view s) {
  std::string out = "\"";
  // A two-byte é becomes \xc3\xa9, and a newline \x0a, not \n.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      AppendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace vantorel::util
