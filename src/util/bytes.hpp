// Byte searches and copies a word or a vector at a time, for the short
// texts the hot paths go through (the parts of a statistics row, label
// values, the lines of a listing): a library call per text costs more than
// the work itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorel::util {

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline void StoreWord(char* p, uint64_t w) { std::memcpy(p, &w, 8); }

// Copies n bytes to p and returns the end, a word at a time without a
// library call up to 64 bytes (the last word may overlap the one before):
// the encoders write short names and values by the hundred thousand.
// Preconditions: q holds n readable bytes and p room for n (nothing before
// or after them is read or written); the two ranges do not overlap, since
// a word written may cover bytes not yet read.
inline char* CopyShort(char* p, const char* q, size_t n) {
  if (n >= 8 && n <= 64) {
    for (size_t i = 0; i + 8 < n; i += 8) StoreWord(p + i, LoadWord(q + i));
    StoreWord(p + n - 8, LoadWord(q + n - 8));
  } else if (n < 8) {
    for (size_t i = 0; i < n; ++i) p[i] = q[i];
  } else {
    std::memcpy(p, q, n);
  }
  return p + n;
}

// 0x80 in every byte of w that equals c, 0 in every other byte: exact, so
// the lowest and highest marks are true matches. x has a zero byte where w
// has c. Per byte, (x & 0x7F) + 0x7F sets the top bit when any of the low
// seven bits is set, and never carries into the next byte (0x7F + 0x7F is
// 0xFE); or-ing x adds the byte's own top bit. The top bit is thus clear
// exactly in the zero bytes, and the complement keeps only those marks.
// (The shorter (x - ones) & ~x trick can mark a byte after a true match.)
inline uint64_t MatchBytes(uint64_t w, unsigned char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = w ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x) & ~kLow7;
}

// Where the first c at or after from stands, or npos. Precondition: from
// is at most text.size(); words are read only while all eight bytes lie
// inside text.
inline size_t FindByte(std::string_view text, char c, size_t from = 0) {
  // Also keeps i + 8 below from wrapping for a from near the top of size_t.
  if (from >= text.size()) return std::string_view::npos;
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

// One bit per byte of the 64 at p, set where the byte is c, first byte
// lowest; eight bytes at a time, for machines without SSE2.
inline uint64_t MatchMask64Words(const char* p, char c) {
  uint64_t mask = 0;
  for (size_t i = 0; i < 8; ++i) {
    uint64_t word = LoadWord(p + 8 * i);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    // Gathers the marks into one byte. After the shift byte k of the mark
    // word is 0 or 1, at bit 8k; byte j of the constant is 2^(7-j). Their
    // product lands at bit 8(k+j) + 7-j: the pairs with k+j = 7 land at
    // bit 56+k, one bit for each byte, those with k+j < 7 below bit 56, at
    // a bit no other pair uses (so no carry reaches the top byte), and the
    // rest past bit 63. The top byte is then the mask, first byte lowest.
    const uint64_t bits =
        ((MatchBytes(word, static_cast<unsigned char>(c)) >> 7) * 0x0102040810204080ULL) >> 56;
    mask |= bits << (8 * i);
  }
  return mask;
}

// The same, sixteen bytes at a time where SSE2 is there.
inline uint64_t MatchMask64(const char* p, char c) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  uint64_t mask = 0;
  for (size_t i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    mask |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)))} << (16 * i);
  }
  return mask;
#else
  return MatchMask64Words(p, c);
#endif
}

// The offsets of every c in a block, in order, found 64 bytes at a time: a
// block of short lines then costs a few instructions a line instead of a
// search call per line.
class ByteOffsets {
 public:
  static constexpr size_t kNpos = std::string_view::npos;

  ByteOffsets(std::string_view block, char c) : data_(block.data()), size_(block.size()), c_(c) {
    Load();
  }

  // The next offset, or kNpos once there is none.
  size_t Next() {
    while (mask_ == 0) {
      if (size_ - base_ <= 64) return kNpos;
      base_ += 64;
      Load();
    }
    const size_t at = base_ + static_cast<size_t>(std::countr_zero(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  void Load() {
    if (size_ - base_ >= 64) {
      mask_ = MatchMask64(data_ + base_, c_);
      return;
    }
    // The short tail is copied so no byte past the block is read.
    char tail[64] = {};
    if (size_ > base_) std::memcpy(tail, data_ + base_, size_ - base_);
    mask_ = MatchMask64(tail, c_) & ((uint64_t{1} << (size_ - base_)) - 1);
  }

  const char* data_;
  size_t size_;
  char c_;
  size_t base_ = 0;
  uint64_t mask_ = 0;
};

}  // namespace vantorel::util
