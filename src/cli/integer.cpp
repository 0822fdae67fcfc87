/*
 * Truncates a parsed double and checks its range before the cast, which would be undefined outside
 * int64.
 */
#include "cli/integer.hpp"

#include <cmath>

#include "util/number.hpp"

namespace vantorel::cli {

Result<int64_t> ParseInteger(std::string_view text) {
  auto v = util::ParseFloat(text);
  if (!v) return std::unexpected(std::move(v.error()));
  const double whole = std::trunc(*v);
  // Also false for NaN.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
    // 2^63 itself lands here, being one past the largest int64.
    return Fail(util::ParseFloatFaultText(text, util::NumberFault::Range));
  }
  return static_cast<int64_t>(whole);
}

}  // namespace vantorel::cli
