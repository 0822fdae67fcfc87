// The three line formats of the logger, as pure functions of one entry, so
// they can be checked with fixed times and shapes. Any thread may call them;
// they only read the process's time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "log/fields.hpp"

namespace vantorel::log::detail {

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  const Fields* fields = nullptr;                // none when null
  const std::source_location* caller = nullptr;  // null when caller reporting is off
};

// Local time in RFC 3339: whole seconds, or with the fraction of the second
// (up to nine digits, trailing zeros trimmed); "Z" when the offset is zero.
std::string Rfc3339(std::chrono::system_clock::time_point t, bool withFraction);

// The usual text of a field value: a time as "2006-01-02 15:04:05.5 +0800
// CST", an error as its message.
std::string ValueText(const FieldValue& v);

// Whether a value must be quoted in a text line: anything but ASCII
// letters, digits and - . / @ ^ _ + (an empty value stays bare).
bool NeedsQuoting(std::string_view s);

// Text lines (formats A and B): the plain key=value shape or the coloured
// terminal shape. withTime adds the time (A); elapsedSeconds is the
// process's age for the terminal shape.
std::string FormatTextLine(const Entry& e, bool withTime, bool colored, int64_t elapsedSeconds);

// The file line (format C) from its fixed template.
std::string FormatFileLine(const Entry& e);

// Test seam: forces the plain (false) or terminal (true) shape of the text
// formats instead of asking whether standard error is a terminal; nullopt
// asks again at the next line.
void SetTerminalForTesting(std::optional<bool> terminal);

}  // namespace vantorel::log::detail
