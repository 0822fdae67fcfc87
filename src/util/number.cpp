#include "util/number.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantorel::util {

namespace {

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::expected<double, NumberFault> ReadFloat(std::string_view text) {
  // Counters are plain digits: below 10^15 their value is exact as a
  // double, the very number the general parse would give.
  if (!text.empty() && text.size() <= 15) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == text.size()) return static_cast<double>(n);
  }
  const auto syntax = std::unexpected(NumberFault::Syntax);
  std::string_view s = text;
  // from_chars takes "-" but not "+".
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return syntax;
  }
  if (s.empty()) return syntax;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::invalid_argument || ptr != s.data() + s.size()) return syntax;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    const std::string copy(s);
    v = strtod_l(copy.c_str(), nullptr, CLocale());
    if (std::isinf(v)) return std::unexpected(NumberFault::Range);
  }
  return v;
}

std::string NumberFaultText(std::string_view text, NumberFault fault) {
  return "parsing " + Quote(text) +
         (fault == NumberFault::Range ? ": value out of range" : ": invalid syntax");
}

std::string ParseFloatFaultText(std::string_view text, NumberFault fault) {
  return "strconv.ParseFloat: " + NumberFaultText(text, fault);
}

Result<double> ParseFloat(std::string_view text) {
  auto fail = [&](NumberFault f) { return Fail(ParseFloatFaultText(text, f)); };
  std::string_view body = text;
  const bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (sign) body.remove_prefix(1);
  // Go reads NaN only as the bare word.
  if (!body.empty() && AsciiLower(body[0]) == 'n' && (sign || body.size() != 3)) {
    return fail(NumberFault::Syntax);
  }
  auto v = ReadFloat(text);
  if (!v) return fail(v.error());
  return *v;
}

}  // namespace vantorel::util
