/*
 * Turns a size text into a byte count. A scan splits off the leading run of digits, points and
 * commas, the number reader converts that run without its commas, and the rest, trimmed and
 * lowered, picks a factor from a table. The number is judged first, so a text wrong in both parts
 * reports the number.
 */
#include "util/bytesize.hpp"

#include <array>
#include <utility>

#include "util/number.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace vantorel::util {

namespace {

// First code point of each run of ten Unicode decimal digits (category Nd).
constexpr int kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// Takes digits of other scripts too, so they join the number and fail there as invalid syntax
// instead of being reported as part of a unit.
bool IsDecimalDigit(int r) {
  for (const int zero : kDigitZeros) {
    if (r >= zero && r < zero + 10) return true;
  }
  return false;
}

struct Unit {
  std::string_view name;
  uint64_t bytes;
};

constexpr uint64_t kKi = 1024;
// Names are in lower case because the unit is lowered before the comparison; the empty name lets a
// bare number count as bytes.
constexpr std::array<Unit, 26> kUnits = {{
    {"", 1},
    {"b", 1},
    {"k", 1000},
    {"kb", 1000},
    {"ki", kKi},
    {"kib", kKi},
    {"m", 1000'000},
    {"mb", 1000'000},
    {"mi", kKi* kKi},
    {"mib", kKi* kKi},
    {"g", 1000'000'000},
    {"gb", 1000'000'000},
    {"gi", kKi* kKi* kKi},
    {"gib", kKi* kKi* kKi},
    {"t", 1000'000'000'000},
    {"tb", 1000'000'000'000},
    {"ti", kKi* kKi* kKi* kKi},
    {"tib", kKi* kKi* kKi* kKi},
    {"p", 1000'000'000'000'000},
    {"pb", 1000'000'000'000'000},
    {"pi", kKi* kKi* kKi* kKi* kKi},
    {"pib", kKi* kKi* kKi* kKi* kKi},
    {"e", 1000'000'000'000'000'000},
    {"eb", 1000'000'000'000'000'000},
    {"ei", kKi* kKi* kKi* kKi* kKi* kKi},
    {"eib", kKi* kKi* kKi* kKi* kKi* kKi},
}};

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t end = 0;
  while (end < text.size()) {
    size_t len;
    const int r = DecodeRune(text, end, len);
    if (!(r == '.' || r == ',' || (r >= 0 && IsDecimalDigit(r)))) break;
    end += len;
  }
  std::string num;
  for (const char c : text.substr(0, end)) {
    if (c != ',') num += c;
  }
  // Only digits and points reach the reader, so it sees no sign, exponent
  // or word.
  auto value = ParseFloat(num);
  if (!value) return std::unexpected(std::move(value.error()));

  const std::string unit = ToLowerText(TrimSpaceText(text.substr(end)));
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    // "1.5 GiB" arrives as 1.5 and "gib": 1.5 * 1073741824 = 1610612736.
    const double bytes = *value * static_cast<double>(u.bytes);
    // Checked before the cast, since converting a double of 2^64 or more to uint64_t is undefined;
    // "16EiB" is exactly 2^64 and fails. What passes is truncated, so "1.5b" gives 1.
    if (bytes >= 0x1p64) return Fail("too large: " + std::string(text));
    return static_cast<uint64_t>(bytes);
  }
  return Fail("unhandled size name: " + unit);
}

}  // namespace vantorel::util
