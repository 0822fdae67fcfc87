/*
 * Reads, writes and checks UTF-8, with DecodeRune as the judge of what is valid. IsValidUtf8,
 * ToValidUtf8 and RuneCount walk a text by adding the len it sets, which is at least 1 even on
 * failure, so their loops keep moving.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vantorel::util {

// i must be below s.size(), as s[i] is read without a check. len stays 1 until the whole character
// has passed.
int DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  int cp;
  int min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 gives 0, below 0x800. F4 90 80 80 gives 0x110000, past
  // the upper limit.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = need + 1;
  return cp;
}

// The lead byte takes the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, int r) {
  const auto u = static_cast<unsigned>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

bool IsValidUtf8(std::string_view s) {
  // Label values are nearly always ASCII: skip it eight bytes at a time.
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
  if (i + 8 > s.size() && s.size() >= 8) {
    // The last word, overlapping the one before: a plain tail needs no byte loop.
    uint64_t w;
    // With 13 bytes the loop above ends at i = 8 and this word covers bytes 5 to 12. A high bit
    // here proves nothing yet; the loop below decodes from i.
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    if ((w & 0x8080808080808080ULL) == 0) return true;
  }
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    // A cut-off E2 82 yields two replacement characters, since each bad byte is taken alone.
    if (DecodeRune(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

}  // namespace vantorel::util
