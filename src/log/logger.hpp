// The process-wide levelled logger. Every module logs through the free
// functions below; the caller's source location is captured through the
// format-string wrapper so file line formats can report it.
//
// Thread safety: any thread may log. The level is an atomic read without
// the lock; formatting and writing of each line happen under one lock, so
// lines never interleave and the output is called by one thread at a time.
// Failure: a failed write prints "Failed to write to log, <err>\n" on
// standard error and drops that line; the next line tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/fields.hpp"
#include "util/error.hpp"

namespace vantorel::log {

// A {fmt} format string that also records where the logging call stands.
template <class... Args>
struct Format {
  fmt::format_string<Args...> str;
  std::source_location loc;

  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s, std::source_location l = std::source_location::current())
      : str(s), loc(l) {}
};

// Destination of formatted lines: standard error at first, the rotating
// log file after set-up. Write returns the count written, or the failure.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

bool Enabled(Level level);
void SetLevel(Level level);
Level GetLevel();

// Formats nothing itself: takes the finished message.
void Write(Level level, const std::source_location& loc, const Fields* fields,
           std::string_view message);

template <class... Args>
void Log(Level level, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, f.loc, nullptr, fmt::format(f.str, std::forward<Args>(args)...));
}
template <class... Args>
void Log(Level level, const Fields& fields, Format<std::type_identity_t<Args>...> f,
         Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, f.loc, &fields, fmt::format(f.str, std::forward<Args>(args)...));
}

#define VANTOREL_LOG_LEVEL_FN(NAME, LEVEL)                                                   \
  template <class... Args>                                                                   \
  void NAME(Format<std::type_identity_t<Args>...> f, Args&&... args) {                       \
    if (!Enabled(LEVEL)) return;                                                             \
    Write(LEVEL, f.loc, nullptr, fmt::format(f.str, std::forward<Args>(args)...));           \
  }                                                                                          \
  template <class... Args>                                                                   \
  void NAME(const Fields& fields, Format<std::type_identity_t<Args>...> f, Args&&... args) { \
    if (!Enabled(LEVEL)) return;                                                             \
    Write(LEVEL, f.loc, &fields, fmt::format(f.str, std::forward<Args>(args)...));           \
  }

VANTOREL_LOG_LEVEL_FN(Error, Level::Error)
VANTOREL_LOG_LEVEL_FN(Warn, Level::Warning)
VANTOREL_LOG_LEVEL_FN(Info, Level::Info)
VANTOREL_LOG_LEVEL_FN(Debug, Level::Debug)
VANTOREL_LOG_LEVEL_FN(Print, Level::Info)
#undef VANTOREL_LOG_LEVEL_FN

// Writes the text to standard output exactly as formatted (no line end is
// added), flushes, then logs the same text at info.
void LogOutputText(const std::string& text);
template <class... Args>
void LogOutput(fmt::format_string<Args...> f, Args&&... args) {
  LogOutputText(fmt::format(f, std::forward<Args>(args)...));
}

// Default set-up: level info, text lines without time, on standard error.
void InitDefaultLog();
// With an output: caller reporting on, file line format, that output.
// Without: output and format stay. Either way the level comes from the
// word (info, warn, debug; anything else gives warn and two warning lines).
void Init(std::shared_ptr<Output> output, std::string_view level);

// Test seam: replaces the output without touching the format.
void SetOutputForTesting(std::shared_ptr<Output> output);
// Restores the process-start state (initial format on standard error).
void ResetForTesting();

}  // namespace vantorel::log
