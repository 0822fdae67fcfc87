/*
 * Runs a syslog-ng daemon as a child process and questions it through its control program. The
 * constructor fixes the paths and writes the configuration; Start then launches the daemon on them
 * and polls the same statistics query that CtlRows later parses. Reload rewrites the configuration
 * file before asking the daemon to read it again. Whether a process is held in proc_ decides what
 * Start, Stop and Output do, and lastOutput_ keeps text for when none is held.
 */
#include "integration/syslog_ng_harness.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace vantorel::testing {
namespace {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH gives an empty first entry, which the end > start test below skips.
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // cannot loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The binary under test; an unusable VANTOREL_TEST_SYSLOG_NG makes every
// start fail loudly rather than fall back to another version.
const char* ChosenBinary() {
  const char* chosen = std::getenv("VANTOREL_TEST_SYSLOG_NG");
  // Set but empty counts as unset.
  return chosen && *chosen ? chosen : nullptr;
}

// One row of a STATS CSV listing read field by field: a field opening with
// a double quote runs to the quote no backslash escapes.
std::vector<std::string> CtlFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  size_t i = 0;
  while (i <= line.size()) {
    // Only the first five fields can be quoted or end at a semicolon; the sixth takes the rest of
    // the line.
    if (fields.size() < 5 && i < line.size() && line[i] == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) {
          // The backslash is dropped only before a double quote, and the escaped character never
          // ends the field: "d\"q#0" gives d"q#0, while "x;y\\" keeps both backslashes.
          if (line[j + 1] != '"') field += line[j];
          ++j;
        }
        field += line[j];
      }
      fields.push_back(field);
      field.clear();
      i = j + 2;  // past the quote and the ";"
      continue;
    }
    const size_t semi = fields.size() < 5 ? line.find(';', i) : std::string::npos;
    fields.push_back(line.substr(i, semi == std::string::npos ? semi : semi - i));
    if (semi == std::string::npos) break;
    i = semi + 1;
  }
  return fields;
}

}  // namespace

std::string SyslogNG::Binary() {
  if (const char* chosen = ChosenBinary()) return chosen;
  return FindProgram("syslog-ng");
}

std::string SyslogNG::CtlBinary() {
  if (const char* chosen = ChosenBinary()) {
    std::string path = chosen;
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the bare program name remains.
    return path.substr(0, path.rfind('/') + 1) + "syslog-ng-ctl";
  }
  return FindProgram("syslog-ng-ctl");
}

std::string SyslogNG::ConfigVersion() {
  // Asked once per test process; later calls reuse the answer.
  static const std::string version = [] {
    auto r = Run({Binary(), "--version"});
    const std::string key = "Config version: ";
    size_t at = r.out.find(key);
    if (at == std::string::npos) return std::string("3.35");
    size_t end = r.out.find('\n', at);
    return r.out.substr(at + key.size(), end - at - key.size());
  }();
  return version;
}

std::string SyslogNG::StatsLevelOption(int level) {
  // atoi stops at the dot, so "3.35" gives 3 and the older option syntax.
  const int major = std::atoi(ConfigVersion().c_str());
  if (major >= 4) return "stats(level(" + std::to_string(level) + "));";
  return "stats_level(" + std::to_string(level) + ");";
}

SyslogNG::SyslogNG(std::string dir, std::string body) : dir_(std::move(dir)) {
  ctl_ = dir_ + "/syslog-ng.ctl";
  config_ = dir_ + "/syslog-ng.conf";
  WriteConfig(std::move(body));
}

void SyslogNG::WriteConfig(std::string body) {
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // daemon reads it.
  std::ofstream(config_) << "@version: " << ConfigVersion() << "\n"
                         << ReplaceAll(std::move(body), "@DIR@", dir_);
}

bool SyslogNG::Reload(std::string body) {
  WriteConfig(std::move(body));
  auto r = Run({CtlBinary(), "reload", "-c", ctl_}, {}, std::chrono::seconds(20));
  lastOutput_ = r.out + r.err;
  return r.status == 0;
}

SyslogNG::~SyslogNG() { Stop(); }

bool SyslogNG::Start(std::chrono::milliseconds timeout) {
  if (proc_) return true;
  // -F keeps the daemon in the foreground, so proc_ is the daemon itself and its exit and signals
  // can be followed.
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{Binary(), "-F", "--no-caps", "-f", config_, "-c", ctl_, "-p",
                               dir_ + "/syslog-ng.pid", "-R", dir_ + "/syslog-ng.persist"});
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (CtlStats().status == 0) return true;
    // This wait is also the pause between polls.
    if (proc_->Wait(std::chrono::milliseconds(100)) != -1) {  // exited
      lastOutput_ = proc_->Stdout() + proc_->Stderr();
      proc_.reset();
      return false;
    }
  }
  lastOutput_ = proc_->Stdout() + proc_->Stderr();
  Stop();
  return false;
}

void SyslogNG::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (proc_->Wait(std::chrono::seconds(10)) == -1) proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(5));
  // The output must be saved before the reset gives up the process.
  lastOutput_ = proc_->Stdout() + proc_->Stderr();
  proc_.reset();
}

std::string SyslogNG::Output() {
  if (proc_) return proc_->Stdout() + proc_->Stderr();
  return lastOutput_;
}

RunResult SyslogNG::CtlStats() const {
  return Run({CtlBinary(), "stats", "-c", ctl_}, {}, std::chrono::seconds(10));
}

std::vector<CtlRow> SyslogNG::CtlRows() const {
  std::vector<CtlRow> rows;
  auto r = CtlStats();
  if (r.status != 0) return rows;
  size_t start = r.out.find('\n');  // header
  while (start != std::string::npos && start + 1 < r.out.size()) {
    size_t end = r.out.find('\n', start + 1);
    std::string line = r.out.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    // A last line without a newline sets start to npos, which ends the loop after that row.
    start = end;
    std::vector<std::string> f = CtlFields(line);
    if (f.size() != 6) continue;
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return rows;
}

bool SendDatagram(const std::string& socketPath, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  // Succeeds only when the whole message was taken; a failed socket call also ends here as false.
  bool ok = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return ok;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check catches a condition that came true during the final sleep, and tests it once
  // even with a zero timeout.
  return pred();
}

}  // namespace vantorel::testing
