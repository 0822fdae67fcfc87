// The exporter under test as a process of its own: a config file in a temp
// folder (127.0.0.1, a free port, the log file beside it), then
// `<binary> --config <file> --socket.path <socket> <args>`. Header-only and
// free of the test framework: the benchmarks link support.cpp alone.
// tests/support/running_exporter.hpp adds the test expectations.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace vantorel::testing {

// What the launcher waits for once the process runs.
enum class WaitFor {
  kNothing,  // the caller expects the start to fail, or waits itself
  kLine,     // the start-up line only: the port may not accept yet
  kServing,  // the start-up line, then a connection accepted
};

// Every member has a default, so callers name only what they change.
struct ExporterOptions {
  std::string socketPath{};  // empty: a path in the temp folder where nothing listens
  // Config lines appended after the log block's own: indented ones add to
  // that block, unindented ones are top-level keys.
  std::string yaml{};
  std::vector<std::string> args{};  // after --socket.path
  std::string logLevel{};           // empty: the config names none
  std::string metricsPath{};        // empty: the config names none
  std::vector<std::string> env{};   // "K=V", added to the environment
  // Words in front of the binary (prlimit, strace). $VANTOREL_RUNNER then
  // does not apply, as with any program other than the binary.
  std::vector<std::string> wrapper{};
  std::string binary{};                     // empty: BinaryPath()
  int port = 0;                             // 0: a free one
  std::string logFile{"log/vantorel.log"};  // inside the temp folder
  WaitFor wait = WaitFor::kServing;
  std::chrono::milliseconds timeout{10000};  // each wait, and the stop's
  bool start = true;  // false: the config and the command line only, for Start()
};

class ExporterProcess {
 public:
  static constexpr const char* kServingLine = "Listening and serving";

  explicit ExporterProcess(ExporterOptions options = {}) : o_(std::move(options)) {
    if (o_.port == 0) o_.port = FreePort();
    if (o_.socketPath.empty()) o_.socketPath = dir_.File("none.ctl");
    if (o_.binary.empty()) o_.binary = BinaryPath();
    std::string yaml = "address: 127.0.0.1\nport: " + std::to_string(o_.port) + "\n";
    if (!o_.metricsPath.empty()) yaml += "metricsPath: \"" + o_.metricsPath + "\"\n";
    yaml += "log:\n  log_path: " + LogPath() + "\n";
    if (!o_.logLevel.empty()) yaml += "  level: " + o_.logLevel + "\n";
    config_ = dir_.Write("vantorel.yaml", yaml + o_.yaml);
    if (o_.start) Start();
  }
  virtual ~ExporterProcess() = default;
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  // Runs the process and waits as the options say; whether that wait ended
  // well (always true for WaitFor::kNothing).
  bool Start() {
    process_ = std::make_unique<Process>(Argv(), o_.env);
    switch (o_.wait) {
      case WaitFor::kNothing:
        ready_ = true;
        break;
      case WaitFor::kLine:
        ready_ = process_->WaitForStdout(kServingLine, o_.timeout);
        break;
      case WaitFor::kServing:
        ready_ = WaitServing();
        break;
    }
    return ready_;
  }

  // The start-up line, then a connection accepted.
  bool WaitServing() {
    return process_->WaitForStdout(kServingLine, o_.timeout) && WaitForPort(o_.port, o_.timeout);
  }

  // Signals the process and collects its exit status (-1 on time-out).
  int SignalAndWait(int sig = SIGTERM) {
    process_->Signal(sig);
    return process_->Wait(o_.timeout);
  }

  std::vector<std::string> Argv() const {
    std::vector<std::string> argv = o_.wrapper;
    argv.insert(argv.end(), {o_.binary, "--config", config_, "--socket.path", o_.socketPath});
    argv.insert(argv.end(), o_.args.begin(), o_.args.end());
    return argv;
  }

  bool started() const { return process_ != nullptr; }
  bool ready() const { return ready_; }
  Process& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  int port() const { return o_.port; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(o_.port) + path;
  }
  const std::string& configPath() const { return config_; }
  const std::string& socketPath() const { return o_.socketPath; }
  std::string LogPath() const { return dir_.File(o_.logFile); }
  std::string Log() const { return ReadFile(LogPath()); }  // "" before the file exists
  const TempDir& dir() const { return dir_; }
  // Standard error and the log file, for a failure message.
  std::string Diagnostics() { return process_->Stderr() + Log(); }

 protected:
  const ExporterOptions& options() const { return o_; }

 private:
  TempDir dir_;
  ExporterOptions o_;
  std::string config_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace vantorel::testing
