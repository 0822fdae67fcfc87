// Byte-size texts such as "10MB", "1.5 GiB", "1,000kb": a decimal number
// (commas ignored) followed by an optional unit, case ignored. Pure
// functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vantorel::util {

// Errors: the number reader's error
//   strconv.ParseFloat: parsing "<number>": invalid syntax
//   strconv.ParseFloat: parsing "<number>": value out of range
// "unhandled size name: <unit>", "too large: <text>". Counts of 2^64 bytes
// or more are too large; the result may still exceed INT64_MAX.
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace vantorel::util
