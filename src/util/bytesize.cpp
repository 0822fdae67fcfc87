#include "util/bytesize.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "util/text.hpp"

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

bool IsDecimalDigit(int r) {
  for (const int zero : kDigitZeros) {
    if (r >= zero && r < zero + 10) return true;
  }
  return false;
}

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

void AppendUtf8(std::string& out, int r) {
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

// The case tables of the C.UTF-8 locale, held apart from the global locale
// so nothing else in the process changes behaviour. Never freed.
locale_t Utf8Ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

struct Unit {
  std::string_view name;
  uint64_t bytes;
};

constexpr uint64_t kKi = 1024;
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

// Reads digits with at most one point (no sign, no exponent) as the
// nearest double, with the error texts operators know from the config.
Result<double> ParseDecimal(std::string_view num) {
  const auto syntax = [&] {
    return Fail("strconv.ParseFloat: parsing " + Quote(num) + ": invalid syntax");
  };
  bool point = false;
  bool digit = false;
  bool nonZeroInt = false;
  for (const char c : num) {
    if (c == '.') {
      if (point) return syntax();
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
      if (!point && c != '0') nonZeroInt = true;
    } else {
      return syntax();
    }
  }
  if (!digit) return syntax();
  double value = 0;
  const auto [ptr, ec] =
      std::from_chars(num.data(), num.data() + num.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; only a large integer part overflows.
    if (!nonZeroInt) return 0.0;
    return Fail("strconv.ParseFloat: parsing " + Quote(num) + ": value out of range");
  }
  if (ec != std::errc() || ptr != num.data() + num.size()) return syntax();
  return value;
}

}  // namespace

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
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(0)) {
      r = static_cast<int>(towlower_l(static_cast<wint_t>(r), loc));
    }
    AppendUtf8(out, r);
    i += len;
  }
  return out;
}

std::string_view TrimSpaceText(std::string_view text) {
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
  auto value = ParseDecimal(num);
  if (!value) return std::unexpected(std::move(value.error()));

  const std::string unit = ToLowerText(TrimSpaceText(text.substr(end)));
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    const double bytes = *value * static_cast<double>(u.bytes);
    if (bytes >= 0x1p64) return Fail("too large: " + std::string(text));
    return static_cast<uint64_t>(bytes);
  }
  return Fail("unhandled size name: " + unit);
}

}  // namespace vantorel::util
