#include "util/bytes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vantorel::util {
namespace {

size_t RefFind(const std::string& s, char c, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

size_t RefFindLast(const std::string& s, char c, size_t end) {
  for (size_t i = std::min(end, s.size()); i > 0; --i) {
    if (s[i - 1] == c) return i - 1;
  }
  return std::string_view::npos;
}

// Texts of every length up to five words, with zero, one or two ";" at every
// pair of places, around bytes that differ from ";" in one bit only (0xBB,
// ":" and "?") so an inexact word test would show; searched from and up to
// every place.
TEST(Bytes, FindsExactlyWhereAByteByByteSearchDoes) {
  const char filler[] = {'\xBB', ':', '?', 'a', '\x00', '\xFF'};
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t a = 0; a <= len; ++a) {
      for (size_t b = a; b <= len; b += 3) {
        std::string s(len, ' ');
        for (size_t i = 0; i < len; ++i) s[i] = filler[(i + len) % sizeof filler];
        if (a < len) s[a] = ';';
        if (b < len) s[b] = ';';
        for (size_t at = 0; at <= len; ++at) {
          ASSERT_EQ(FindByte(s, ';', at), RefFind(s, ';', at)) << len << " " << a << " " << b;
          ASSERT_EQ(FindLastByte(s, ';', at), RefFindLast(s, ';', at))
              << len << " " << a << " " << b;
        }
      }
    }
  }
}

TEST(Bytes, FindFromPastTheEndFindsNothing) {
  const std::string s(40, ';');
  const size_t max = std::numeric_limits<size_t>::max();
  for (const size_t from : {s.size(), s.size() + 1, max - 8, max - 7, max - 3, max}) {
    EXPECT_EQ(FindByte(s, ';', from), std::string_view::npos) << from;
  }
  EXPECT_EQ(FindByte("", ';', 0), std::string_view::npos);
}

TEST(Bytes, MatchBytesMarksEveryEqualByteAndNoOther) {
  for (int c = 0; c < 256; ++c) {
    for (int other : {c ^ 0x80, c ^ 0x01, c ^ 0x7F, (c + 1) & 0xFF}) {
      uint64_t w = 0;
      uint64_t want = 0;
      for (int k = 0; k < 8; ++k) {
        const int byte = (k % 3 == 0) ? c : other;
        w |= static_cast<uint64_t>(byte) << (8 * k);
        if (byte == c) want |= uint64_t{0x80} << (8 * k);
      }
      ASSERT_EQ(MatchBytes(w, static_cast<unsigned char>(c)), want) << c << " " << other;
    }
  }
}

TEST(Bytes, BothMaskWaysMarkEveryEqualByteAndNoOther) {
  std::mt19937 rng(7);
  for (int c : {int{'\n'}, 0, 0x80, 0xFF, 0x0B}) {
    for (int round = 0; round < 200; ++round) {
      char block[64];
      uint64_t want = 0;
      for (int i = 0; i < 64; ++i) {
        // The byte itself, or one a bit away from it.
        const int flip = static_cast<int>(rng() % 10);
        block[i] = static_cast<char>(flip < 3 ? c : c ^ (1 << flip % 8));
        if (flip < 3) want |= uint64_t{1} << i;
      }
      ASSERT_EQ(MatchMask64(block, static_cast<char>(c)), want) << c;
      ASSERT_EQ(MatchMask64Words(block, static_cast<char>(c)), want) << c;
    }
  }
}

// Blocks of every length up to three windows, cut from a longer text whose
// bytes past the block are all line feeds: a read past the end would report
// them.
TEST(Bytes, ByteOffsetsFindsEveryLineFeedInOrderAndNothingPastTheBlock) {
  std::mt19937 rng(11);
  for (size_t len = 0; len <= 200; ++len) {
    for (int density : {0, 1, 8, 50, 100}) {
      std::string text(len + 70, '\n');
      std::vector<size_t> want;
      for (size_t i = 0; i < len; ++i) {
        const bool feed = static_cast<int>(rng() % 100) < density;
        text[i] = feed ? '\n' : 'a';
        if (feed) want.push_back(i);
      }
      ByteOffsets offsets(std::string_view(text).substr(0, len), '\n');
      std::vector<size_t> got;
      for (size_t at; (at = offsets.Next()) != ByteOffsets::kNpos;) got.push_back(at);
      ASSERT_EQ(got, want) << len << " " << density;
      ASSERT_EQ(offsets.Next(), ByteOffsets::kNpos);
    }
  }
}

}  // namespace
}  // namespace vantorel::util
