#include "log/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vantorel::log {

namespace {

class StderrOutput final : public Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", "/dev/stderr", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

enum class Format { Initial, Default, File };

struct State {
  std::mutex mu;
  std::shared_ptr<Output> output = std::make_shared<StderrOutput>();
  Format format = Format::Initial;
  bool reportCaller = false;
};

std::atomic<int32_t> gLevel{static_cast<int32_t>(Level::Info)};

State& S() {
  // Never destroyed: threads may still log while the process ends.
  static State* s = new State;
  return *s;
}

std::string_view PlainName(Level l) {
  switch (l) {
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "unknown";
}

std::string FormatLine(const State& s, Level level, const std::source_location& loc,
                       const Fields* fields, const std::string& message) {
  (void)loc;
  (void)fields;
  std::string line;
  if (s.format == Format::File) {
    line = fmt::format("[{}] {}\n", PlainName(level), message);
  } else {
    line = fmt::format("level={} msg=\"{}\"\n", PlainName(level), message);
  }
  return line;
}

}  // namespace

bool Enabled(Level level) {
  return static_cast<int32_t>(level) <= gLevel.load(std::memory_order_relaxed);
}
void SetLevel(Level level) { gLevel.store(static_cast<int32_t>(level)); }
Level GetLevel() { return static_cast<Level>(gLevel.load()); }

void Write(Level level, const std::source_location& loc, const Fields* fields,
           std::string message) {
  State& s = S();
  std::lock_guard lock(s.mu);
  const std::string line = FormatLine(s, level, loc, fields, message);
  if (auto r = s.output->Write(line); !r) {
    const std::string err = "Failed to write to log, " + r.error().message + "\n";
    (void)!::write(STDERR_FILENO, err.data(), err.size());
  }
}

void LogOutputText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Info("{}", text);
}

void InitDefaultLog() {
  Init(nullptr, "info");
  std::lock_guard lock(S().mu);
  S().format = Format::Default;
}

void Init(std::shared_ptr<Output> output, std::string_view level) {
  {
    std::lock_guard lock(S().mu);
    if (output) {
      S().output = std::move(output);
      S().format = Format::File;
      S().reportCaller = true;
    }
  }
  std::string word(level);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "info") {
    SetLevel(Level::Info);
  } else if (word == "warn") {
    SetLevel(Level::Warning);
  } else if (word == "debug") {
    SetLevel(Level::Debug);
  } else {
    SetLevel(Level::Warning);
    Warn("unknown log level: {}, use default level: warn", word);
    Warn("support level is [debug,info,warn]");
  }
}

void SetOutputForTesting(std::shared_ptr<Output> output) {
  std::lock_guard lock(S().mu);
  S().output = std::move(output);
}

void ResetForTesting() {
  std::lock_guard lock(S().mu);
  S().output = std::make_shared<StderrOutput>();
  S().format = Format::Initial;
  S().reportCaller = false;
  gLevel.store(static_cast<int32_t>(Level::Info));
}

}  // namespace vantorel::log
