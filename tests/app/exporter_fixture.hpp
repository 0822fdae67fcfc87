// A vantorel process on 127.0.0.1 and a free port, with its log file in a
// temporary folder and a control socket path where nothing listens.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vantorel::app::testing {

class RunningExporter {
 public:
  // Returns once the process is serving or has failed to start. It never throws for a failed
  // start, so callers must check ready() before sending requests.
  explicit RunningExporter(std::vector<std::string> extraArgs = {},
                           const std::string& metricsPath = "/metrics")
      : port_(vantorel::testing::FreePort()) {
    std::string yaml = fmt::format(
        "address: \"127.0.0.1\"\nport: {}\nmetricsPath: \"{}\"\nlog:\n  level: \"debug\"\n"
        "  log_path: \"{}\"\n",
        port_, metricsPath, LogPath());
    // Extra arguments go after the built-in ones.
    std::vector<std::string> argv = {vantorel::testing::BinaryPath(), "--config",
                                     dir_.Write("vantorel.yaml", yaml), "--socket.path",
                                     dir_.File("none.ctl")};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<vantorel::testing::Process>(argv);
    // The start message is awaited first and the port is tried only if it came, so a process that
    // never reports itself does not cost a second wait.
    ready_ =
        process_->WaitForStdout("Listening and serving") && vantorel::testing::WaitForPort(port_);
    EXPECT_TRUE(ready_) << "stdout: " << process_->Stdout() << "\nstderr: " << process_->Stderr();
  }

  ~RunningExporter() { Stop(); }

  // Stops with SIGTERM; afterwards the log file is complete.
  void Stop() {
    // Makes a second call harmless: the destructor calls this again after a test has stopped the
    // process itself.
    if (!process_ || stopped_) return;
    stopped_ = true;
    process_->Signal(SIGTERM);
    // A clean exit is part of each test, so a non-zero status after SIGTERM fails it.
    EXPECT_EQ(process_->Wait(), 0) << process_->Stderr();
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::string LogPath() const { return dir_.File("log/vantorel.log"); }
  std::string Log() const { return vantorel::testing::ReadFile(LogPath()); }
  const vantorel::testing::TempDir& dir() const { return dir_; }

 private:
  // Declared first because the constructor needs the folder for its paths, and so destroyed last,
  // after the process that writes its log there.
  vantorel::testing::TempDir dir_;
  int port_;
  std::unique_ptr<vantorel::testing::Process> process_;
  bool ready_ = false;
  bool stopped_ = false;
};

}  // namespace vantorel::app::testing
