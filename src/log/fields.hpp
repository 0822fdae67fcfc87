// What a log line carries besides its message: its level and its named
// fields. The logger takes them and the line formats print them; kept
// apart so the formats need not see the logger. Plain values, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vantorel::log {

enum class Level : int32_t { Error = 2, Warning = 3, Info = 4, Debug = 5 };

// A named field's value. Error values are kept apart so formats that leave
// errors out of a line can tell them from texts.
using FieldValue = std::variant<std::string, bool, int64_t, std::chrono::system_clock::time_point,
                                vantorel::Error>;

struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

}  // namespace vantorel::log
