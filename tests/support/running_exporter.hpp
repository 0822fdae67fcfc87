// The exporter under test (support/exporter.hpp) with the expectations every
// process test shares: the start the options ask for is reached, and a
// process still running at the end stops on SIGTERM with status 0.
#pragma once

#include <gtest/gtest.h>

#include <csignal>

#include "support/exporter.hpp"

namespace vantorel::testing {

class RunningExporter : public ExporterProcess {
 public:
  explicit RunningExporter(ExporterOptions o = {}) : ExporterProcess(std::move(o)) {
    if (options().start) ExpectReady();
  }
  ~RunningExporter() override { Stop(); }

  // Stops with SIGTERM unless the test has already collected the exit;
  // afterwards the log file is complete.
  void Stop() {
    if (!started() || process().exited()) return;
    EXPECT_EQ(SignalAndWait(SIGTERM), 0) << process().Stderr();
  }

 private:
  void ExpectReady() {
    EXPECT_TRUE(ready()) << "stdout: " << process().Stdout() << "\nstderr: " << process().Stderr();
  }
};

}  // namespace vantorel::testing
