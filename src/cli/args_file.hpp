// The "@" arguments files of the command line: one argument a line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vantorel::cli {

// No real argument comes near this length; a source without line ends
// (such as /dev/zero) fails here instead of growing without bound.
inline constexpr size_t kMaxArgsLine = size_t{64} * 1024;

struct ArgsFile {
  dev_t dev = 0;  // the file's identity, to catch a file that includes itself
  ino_t ino = 0;
  std::vector<std::string> lines;
};

// Reads the file `name`. Lines end at "\n" (a "\r" before it belongs to the
// line ending); a last line without one still counts, an empty remainder
// does not; lines starting with "#" are left out. Failures:
//   failed to open arguments file "<name>": open <name>: <reason>
//   failed to read arguments from "<name>": read <name>: <reason>
//   failed to read arguments from "<name>": line too long
Result<ArgsFile> ReadArgsFile(const std::string& name);

}  // namespace vantorel::cli
