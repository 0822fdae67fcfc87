// Reading the configuration file into the two records: the configuration
// record over its defaults, and the settings record.
//
// Called by the start-up thread only; the functions keep no state. Nothing
// they read can stop the start-up: every problem with the file (missing,
// unreadable, a directory, malformed, huge, deeply nested, full of aliases)
// becomes a log line or a returned failure, never an exception or a crash.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "util/error.hpp"

namespace vantorel::config {

// Overlays the file at `path` on `cfg`, logging each step. Never fails: on
// any problem the record keeps what it holds (a decode applies every key it
// could read, even when it reports mismatches in others).
void LoadConfig(const std::string& path, Config& cfg);

// Decodes the file at `path` into `target`. A missing file is logged and is
// no failure; an unopenable file is logged and returned; decoding failures
// are returned only (the caller logs them).
Result<void> Unpack(const std::string& path, Settings& target);

// The decoding rules. DecodeConfig applies nothing and succeeds when the
// text has no document; DecodeSettings fails with "EOF" then. A syntax
// error applies nothing; type mismatches leave their fields alone, apply
// the rest and are all listed in one "yaml: unmarshal errors:" failure.
Result<void> DecodeConfig(std::string_view yaml, Config& cfg);
Result<void> DecodeSettings(std::string_view yaml, Settings& s);

// The whole file, as the system reports failures: "open <path>: ...",
// "read <path>: is a directory", "read <path>: file too large" past the
// size limit. Opening never blocks on a FIFO without a writer.
Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace vantorel::config
