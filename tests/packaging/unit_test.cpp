// The systemd unit, checked by systemd's own tools, and its system-call
// filter checked against what the exporter really calls while serving a
// scrape of a real syslog-ng.
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/syslog_ng_harness.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

const std::string kUnit = VANTOREL_SOURCE_DIR "/packaging/vantorel.service";

bool Have(const std::string& program) {
  return testing::Run({"sh", "-c", "command -v " + program}).status == 0;
}

// The unit with ExecStart pointing at the binary under test, since
// systemd-analyze wants the program to exist.
std::string UnitCopy(const TempDir& dir) {
  std::string text = ReadFile(kUnit);
  text = std::regex_replace(text, std::regex("ExecStart=/usr/bin/vantorel"),
                            "ExecStart=" + BinaryPath());
  return dir.Write("vantorel.service", text);
}

TEST(SystemdUnit, VerifiesWithoutWarnings) {
  if (!Have("systemd-analyze")) GTEST_SKIP() << "systemd is not installed";
  TempDir dir;
  // A misspelt key or a bad value is only a warning with status 0, so any
  // output at all is a failure. The manual page is checked with the package.
  auto r = testing::Run({"systemd-analyze", "verify", "--man=no", UnitCopy(dir)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(SystemdUnit, ExposureStaysLow) {
  if (!Have("systemd-analyze")) GTEST_SKIP() << "systemd is not installed";
  TempDir dir;
  // At most 1.9 on systemd's 0-10 scale, the top of its "OK" band; a root
  // service with no hardening scores 9.6.
  auto r = testing::Run({"systemd-analyze", "security", "--offline=true", "--threshold=19",
                         "--no-pager", UnitCopy(dir)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The unit's SystemCallFilter= lines, expanded: allowed minus denied.
std::set<std::string> FilterOf(const std::string& unitText) {
  std::map<std::string, std::set<std::string>> groups;
  std::function<std::set<std::string>(const std::string&)> expand =
      [&](const std::string& name) -> std::set<std::string> {
    if (!name.starts_with("@")) return {name};
    if (auto it = groups.find(name); it != groups.end()) return it->second;
    std::set<std::string> out;
    std::istringstream lines(
        testing::Run({"systemd-analyze", "syscall-filter", "--no-pager", name}).out);
    std::string line;
    std::getline(lines, line);  // the group's own name
    while (std::getline(lines, line)) {
      line.erase(0, line.find_first_not_of(' '));
      if (line.empty() || line.starts_with("#")) continue;
      for (const auto& s : expand(line)) out.insert(s);
    }
    return groups[name] = out;
  };
  std::set<std::string> allowed;
  std::istringstream unit(unitText);
  std::string line;
  while (std::getline(unit, line)) {
    if (!line.starts_with("SystemCallFilter=")) continue;
    std::string value = line.substr(std::string("SystemCallFilter=").size());
    const bool deny = value.starts_with("~");
    if (deny) value.erase(0, 1);
    std::istringstream words(value);
    std::string word;
    while (words >> word) {
      for (const auto& s : expand(word)) deny ? (void)allowed.erase(s) : (void)allowed.insert(s);
    }
  }
  return allowed;
}

TEST(SystemdUnit, SyscallFilterAllowsAScrapeAndAStop) {
  if (!Have("systemd-analyze") || !Have("strace")) GTEST_SKIP() << "systemd or strace missing";
  // Containers may forbid ptrace.
  if (testing::Run({"strace", "-f", "-qq", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::set<std::string> allowed = FilterOf(ReadFile(kUnit));
  ASSERT_GT(allowed.size(), 100u);

  TempDir dir;
  SyslogNG syslog(dir.path(),
                  "source s_app { unix-dgram(\"@DIR@/app.sock\"); };\n"
                  "destination d_file { file(\"@DIR@/app.log\"); };\n"
                  "log { source(s_app); destination(d_file); };\n");
  ASSERT_TRUE(syslog.Start()) << syslog.Output();
  const int port = FreePort();
  const std::string cfg = dir.Write(
      "vantorel.yaml", "address: \"127.0.0.1\"\nport: " + std::to_string(port) +
                           "\nlog:\n  level: \"debug\"\n  log_path: \"" + dir.File("vantorel.log") +
                           "\"\n  max_size: \"10MB\"\n  max_age: \"168h\"\n");
  const std::string trace = dir.File("trace");
  Process traced({"strace", "-f", "-qq", "-o", trace, BinaryPath(), "--config", cfg,
                  "--socket.path", syslog.ctlPath(), "--use_ratelimit"});
  ASSERT_TRUE(traced.WaitForStdout("Listening and serving", std::chrono::seconds(30)))
      << traced.Stderr();
  ASSERT_TRUE(WaitForPort(port, std::chrono::seconds(30)));
  EXPECT_EQ(HttpRequest(port, "GET", "/metrics").status, 200);
  EXPECT_EQ(HttpRequest(port, "GET", "/metrics", {"Accept-Encoding: gzip"}).status, 200);
  EXPECT_EQ(HttpRequest(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 200);
  // systemd stops the service with SIGTERM to the exporter, not to strace.
  const std::string children = ReadFile("/proc/" + std::to_string(traced.pid()) + "/task/" +
                                        std::to_string(traced.pid()) + "/children");
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(::kill(std::stoi(children), SIGTERM), 0);
  ASSERT_EQ(traced.Wait(std::chrono::seconds(30)), 0) << traced.Stderr();

  // "1234 name(args...) = ..." and "1234 <... name resumed> ..." lines.
  std::set<std::string> used;
  static const std::regex call(R"(^\d+ +(?:<\.\.\. )?([a-z0-9_]+)[( ])");
  std::istringstream lines(ReadFile(trace));
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, call)) used.insert(m[1]);
  }
  ASSERT_TRUE(used.count("execve"));
  std::vector<std::string> refused;
  for (const auto& name : used) {
    // The exec of the traced program happens before any filter applies.
    if (name != "execve" && !allowed.count(name)) refused.push_back(name);
  }
  EXPECT_TRUE(refused.empty()) << "not allowed by the unit: " << ::testing::PrintToString(refused);
}

}  // namespace
}  // namespace vantorel::testing
