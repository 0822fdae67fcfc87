// Duration texts as operators write them: "1s", "1h30m", "-1.5ms", "0".
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace vantorel::util {

// Reads an optionally signed sequence of decimal numbers, each with a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), into nanoseconds. Errors:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace vantorel::util
