/*
 * Holds the process's one logger: the State behind S(), guarded by its mutex, and the level, kept
 * apart in an atomic. Write builds an Entry, has it formatted as the installed LineFormat says and
 * hands the line to the output, all under the mutex. It does not test the level itself; callers
 * ask Enabled first. Code that holds the mutex must not log, since Write would lock it again.
 */
#include "log/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include "log/format.hpp"
#include "util/fd.hpp"
#include "util/mutex.hpp"
#include "util/unicode.hpp"

namespace vantorel::log {

namespace {

// One write(2) per call where the kernel allows it, so a line from this
// process never interleaves with another writer's.
Result<size_t> WriteAll(int fd, std::string_view bytes, std::string_view name) {
  if (const int err = util::WriteAll(fd, bytes); err != 0)
    return Fail(SysError("write", name, err));
  return bytes.size();
}

class StderrOutput final : public Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    return WriteAll(STDERR_FILENO, bytes, "/dev/stderr");
  }
};

enum class LineFormat { Initial, Default, File };

// Every line is formatted and written under mu, so lines never interleave.
struct State {
  util::Mutex mu;
  std::shared_ptr<Output> output VANTOREL_GUARDED_BY(mu) = std::make_shared<StderrOutput>();
  LineFormat format VANTOREL_GUARDED_BY(mu) = LineFormat::Initial;
  bool reportCaller VANTOREL_GUARDED_BY(mu) = false;
  // Decided at the first line of each text format.
  std::optional<bool> terminal VANTOREL_GUARDED_BY(mu);
  std::optional<bool> forcedTerminal VANTOREL_GUARDED_BY(mu);
};

// The terminal shape counts seconds from here, the process's start.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

std::atomic<int32_t> gLevel{static_cast<int32_t>(Level::Info)};

State& S() {
  // Never destroyed: threads may still log while the process ends.
  static State* s = new State;
  return *s;
}

void InstallFormat(State& s, LineFormat format) VANTOREL_REQUIRES(s.mu) {
  s.format = format;
  // A new format decides its shape afresh at its next text line; forcedTerminal stays and still
  // wins.
  s.terminal.reset();
}

}  // namespace

bool Enabled(Level level) {
  // Higher numbers are more verbose: at Info (4), Warning (3) passes and Debug (5) does not.
  // Relaxed order suffices because no other data is published through the level.
  return static_cast<int32_t>(level) <= gLevel.load(std::memory_order_relaxed);
}
void SetLevel(Level level) { gLevel.store(static_cast<int32_t>(level)); }
Level GetLevel() { return static_cast<Level>(gLevel.load()); }

void Write(Level level, const std::source_location& loc, const Fields* fields,
           std::string_view message) {
  State& s = S();
  util::MutexLock lock(s.mu);
  detail::Entry e;
  e.level = level;
  e.time = std::chrono::system_clock::now();
  e.message = message;
  e.fields = fields;
  e.caller = s.reportCaller ? &loc : nullptr;
  std::string line;
  if (s.format == LineFormat::File) {
    line = detail::FormatFileLine(e);
  } else {
    if (!s.terminal) s.terminal = s.forcedTerminal.value_or(::isatty(STDERR_FILENO) == 1);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart)
            .count();
    line = detail::FormatTextLine(e, s.format == LineFormat::Initial, *s.terminal, elapsed);
  }
  if (auto r = s.output->Write(line); !r) {
    // Goes straight to the descriptor: logging the failure through Write would lock the mutex held
    // here again.
    const std::string err = "Failed to write to log, " + r.error().message + "\n";
    (void)WriteAll(STDERR_FILENO, err, "/dev/stderr");
  }
}

void LogOutputText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // The text is an argument, not the format string, so braces in it are printed as they stand.
  Info("{}", text);
}

void InitDefaultLog() {
  // A null output makes Init set only the level, so an output installed earlier stays in use under
  // the new format.
  Init(nullptr, "info");
  util::MutexLock lock(S().mu);
  InstallFormat(S(), LineFormat::Default);
}

void Init(std::shared_ptr<Output> output, std::string_view level) {
  if (output) {
    // Held only for this block, because the Warn calls below take the same mutex in Write.
    util::MutexLock lock(S().mu);
    S().output = std::move(output);
    InstallFormat(S(), LineFormat::File);
    S().reportCaller = true;
  }
  const std::string word = util::ToLowerText(level);
  if (word == "info") {
    SetLevel(Level::Info);
  } else if (word == "warn") {
    SetLevel(Level::Warning);
  } else if (word == "debug") {
    SetLevel(Level::Debug);
  } else {
    // Set before the warnings, which Enabled would drop if the level were still Error.
    SetLevel(Level::Warning);
    Warn("unknown log level: {}, use default level: warn", word);
    Warn("support level is [debug,info,warn]");
  }
}

void SetOutputForTesting(std::shared_ptr<Output> output) {
  util::MutexLock lock(S().mu);
  // Done under the lock, so no Write is still using the output replaced here.
  S().output = std::move(output);
}

void ResetForTesting() {
  util::MutexLock lock(S().mu);
  S().output = std::make_shared<StderrOutput>();
  InstallFormat(S(), LineFormat::Initial);
  S().reportCaller = false;
  gLevel.store(static_cast<int32_t>(Level::Info));
}

namespace detail {
void SetTerminalForTesting(std::optional<bool> terminal) {
  util::MutexLock lock(S().mu);
  S().forcedTerminal = terminal;
  S().terminal.reset();
}
}  // namespace detail

}  // namespace vantorel::log
