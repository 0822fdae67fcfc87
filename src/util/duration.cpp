/*
 * Adds up number-and-unit pairs in unsigned nanoseconds and applies the sign at the end. Each pass
 * of the main loop consumes one pair from the front of the text: integer digits, an optional
 * fraction, then the unit, which scales both. Error texts quote the whole input, sign included,
 * not what is left of it.
 */
#include "util/duration.hpp"

#include <string>

#include "util/text.hpp"

namespace vantorel::util {

namespace {

// 2^63, one more than INT64_MAX: the magnitude of INT64_MIN, which only a negative text may reach.
constexpr uint64_t kTop = uint64_t{1} << 63;

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteDurationText(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero, signed or not, may go without a unit; "00" is refused for the missing one.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Integer part; overflow is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kTop / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTop) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past the precision we can hold are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Scale stops growing together with f, so f / scale remains the fraction cut to the digits
        // kept.
        if (overflow) continue;
        if (f > (kTop - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTop) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + QuoteDurationText(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return Fail("time: unknown unit " + QuoteDurationText(unitText) + " in duration " +
                  QuoteDurationText(orig));
    }
    if (v > kTop / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10: 5 * (3.6e12 / 10) adds 1.8e12 to the hour's 3.6e12. Parts
      // of a nanosecond are dropped.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTop) return invalid();
    }
    total += v;
    if (total > kTop) return invalid();
  }
  // Negated while unsigned, since 2^63 has no positive int64_t; the cast then yields INT64_MIN.
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kTop - 1) return invalid();
  return static_cast<int64_t>(total);
}

}  // namespace vantorel::util
