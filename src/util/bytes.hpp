// Byte searches eight bytes at a time, for the short texts the hot paths
// look through (the parts of a statistics row, label values): a library
// call per search costs more than the search itself.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantorel::util {

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// 0x80 in every byte of w that equals c, 0 in every other byte: exact, so
// the lowest and highest marks are true matches.
inline uint64_t MatchBytes(uint64_t w, unsigned char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = w ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x) & ~kLow7;
}

// Where the first c at or after from stands, or npos.
inline size_t FindByte(std::string_view text, char c, size_t from = 0) {
  const auto b = static_cast<unsigned char>(c);
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= text.size(); i += 8) {
      if (const uint64_t m = MatchBytes(LoadWord(text.data() + i), b)) {
        return i + static_cast<size_t>(std::countr_zero(m)) / 8;
      }
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return std::string_view::npos;
}

// Where the last c before end stands, or npos.
inline size_t FindLastByte(std::string_view text, char c, size_t end) {
  const auto b = static_cast<unsigned char>(c);
  size_t i = end < text.size() ? end : text.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; i >= 8; i -= 8) {
      if (const uint64_t m = MatchBytes(LoadWord(text.data() + i - 8), b)) {
        return i - 8 + static_cast<size_t>(63 - std::countl_zero(m)) / 8;
      }
    }
  }
  while (i > 0) {
    if (text[--i] == c) return i;
  }
  return std::string_view::npos;
}

}  // namespace vantorel::util
