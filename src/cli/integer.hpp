// Integer option values, read as the number reader reads them and then
// truncated toward zero: "1e3" is 1000, "2.9" is 2.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace vantorel::cli {

// Fails with the number reader's texts; infinity, NaN and values outside
// the int64 range are out of range:
//   strconv.ParseFloat: parsing "<text>": invalid syntax
//   strconv.ParseFloat: parsing "<text>": value out of range
Result<int64_t> ParseInteger(std::string_view text);

}  // namespace vantorel::cli
