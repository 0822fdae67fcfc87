// The number reader: one floating-point reading for the command line, byte
// sizes, configuration scalars and syslog-ng's counter values, and the
// value of a hexadecimal digit. Locale-independent; pure; any thread may
// call them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vantorel::util {

enum class NumberFault { Syntax, Range };

// Reads the whole text as one number, as the C library reads it: an
// optional sign, decimal digits with an optional point and exponent, or
// "inf", "infinity" and "nan" (case ignored; "nan" may carry a sign and a
// "(...)" payload). Hexadecimal forms, blanks and a second sign are syntax
// faults. Too large a magnitude is a range fault; too small a one reads as
// the nearest value, zero or subnormal.
std::expected<double, NumberFault> ReadFloat(std::string_view text);

// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of
// range`, the text %q-quoted.
std::string NumberFaultText(std::string_view text, NumberFault fault);

// ReadFloat narrowed to the forms Go's strconv.ParseFloat takes (NaN only
// as "nan" without sign or payload), failing with its texts:
//   strconv.ParseFloat: parsing "<text>": invalid syntax
//   strconv.ParseFloat: parsing "<text>": value out of range
Result<double> ParseFloat(std::string_view text);
std::string ParseFloatFaultText(std::string_view text, NumberFault fault);

// The value of one hexadecimal digit, either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vantorel::util
