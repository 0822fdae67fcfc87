// Collects what the logger writes, line by line, for tests of modules that
// log.
#pragma once

#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace vantorel::testing {

class MemoryOutput final : public log::Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    text += bytes;
    ++writes;
    return bytes.size();
  }
  std::string text;
  int writes = 0;
};

}  // namespace vantorel::testing
