// A private syslog-ng for tests and benchmarks: its own configuration,
// control socket, pid and persist files in a folder the caller owns; no
// system sockets are touched. The daemon is Debian's syslog-ng-core unless
// VANTOREL_TEST_SYSLOG_NG names another syslog-ng binary (the tests run a
// second time against an upstream 4.x build that way); its syslog-ng-ctl
// is the one beside it.
//
// Ownership: a SyslogNG owns its daemon process and stops it (SIGTERM, then
// SIGKILL) when destroyed. One thread at a time.
// Failure: Start returns false when the daemon exits or its control socket
// does not answer in time; Output() then tells why.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vantorel::testing {

// One row of `syslog-ng-ctl stats`, a quoted field without its quoting.
struct CtlRow {
  std::string objectType, id, instance, state, metric, value;
};

class SyslogNG {
 public:
  // body: the configuration after the @version line. "@DIR@" in it stands
  // for the folder.
  SyslogNG(std::string dir, std::string body);
  ~SyslogNG();
  SyslogNG(const SyslogNG&) = delete;
  SyslogNG& operator=(const SyslogNG&) = delete;

  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes a new configuration body and has the running daemon reload it
  // (`syslog-ng-ctl reload`): true when it took the new configuration.
  bool Reload(std::string body);
  void Stop();
  bool Running() const { return proc_ != nullptr; }

  const std::string& dir() const { return dir_; }
  const std::string& ctlPath() const { return ctl_; }
  std::string Output();

  // `syslog-ng-ctl stats -c <ctl>`: status and output.
  RunResult CtlStats() const;
  // The rows of CtlStats, header dropped; empty on failure. A field that
  // syslog-ng quoted (a name holding ";" or a double quote) is read to its
  // closing quote and loses the quoting: \" becomes ", other backslash
  // escapes stay as syslog-ng wrote them.
  std::vector<CtlRow> CtlRows() const;

  static std::string Binary();     // syslog-ng, or VANTOREL_TEST_SYSLOG_NG
  static std::string CtlBinary();  // syslog-ng-ctl
  // "3.35" and the like, from `syslog-ng --version`.
  static std::string ConfigVersion();
  // The global option that sets the statistics level, in the syntax of the
  // installed version (per-driver counters need level 1 or more).
  static std::string StatsLevelOption(int level);

 private:
  std::string dir_;
  std::string config_;
  void WriteConfig(std::string body);
  std::string ctl_;
  std::unique_ptr<Process> proc_;
  std::string lastOutput_;
};

// Sends one datagram to a unix-dgram socket (a syslog-ng source).
bool SendDatagram(const std::string& socketPath, const std::string& message);

// Polls until pred() holds or the time passes.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vantorel::testing
