// The systemd unit, checked by systemd's own tools, its system-call filter
// checked against what the exporter really calls while serving a scrape of
// a real syslog-ng, and its resource limits against what a flood of scrapes
// of a large listing really takes.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/fake_peer.hpp"
#include "integration/syslog_ng_harness.hpp"
#include "support/running_exporter.hpp"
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
  // At most 1.4 on systemd's 0-10 scale (systemd 252 scores the unit 1.4;
  // a root service with no hardening scores 9.6). What is left needs a user
  // other than root, no network, or an address list only the operator knows.
  auto r = testing::Run({"systemd-analyze", "security", "--offline=true", "--threshold=14",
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
  const std::string trace = dir.File("trace");
  RunningExporter exporter({.socketPath = syslog.ctlPath(),
                            .yaml = "  max_size: \"10MB\"\n  max_age: \"168h\"\n",
                            .args = {"--use_ratelimit"},
                            .logLevel = "debug",
                            .wrapper = {"strace", "-f", "-qq", "-o", trace},
                            .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(exporter.ready());
  const int port = exporter.port();
  Process& traced = exporter.process();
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

// The [Service] section's settings, key to value, in order.
std::multimap<std::string, std::string> ServiceSettings(const std::string& unitText) {
  std::multimap<std::string, std::string> out;
  std::istringstream lines(unitText);
  std::string line;
  bool inService = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) inService = line == "[Service]";
    const size_t eq = line.find('=');
    if (!inService || line.starts_with("#") || eq == std::string::npos) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The one value of a key, or "" when it is missing or repeated.
std::string Setting(const std::multimap<std::string, std::string>& s, const std::string& key) {
  return s.count(key) == 1 ? s.find(key)->second : "";
}

// A systemd byte size ("512M", "3G", powers of 1024); -1 for anything else.
long long Bytes(const std::string& v) {
  size_t end = 0;
  long long n = -1;
  try {
    n = std::stoll(v, &end);
  } catch (...) {
    return -1;
  }
  const std::string suffix = v.substr(end);
  const std::map<std::string, int> shifts = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
  const auto it = shifts.find(suffix);
  return it == shifts.end() || n < 0 ? -1 : n << it->second;
}

TEST(SystemdUnit, SetsLimitsAndRestartPolicy) {
  const auto s = ServiceSettings(ReadFile(kUnit));
  // Each key set exactly once; an empty value here means any value, as the
  // limits are weighed against real use below.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Restart", "on-failure"}, {"RestartForceExitStatus", "SIGHUP"},
      {"MemoryHigh", ""},        {"MemoryMax", ""},
      {"MemorySwapMax", "0"},    {"TasksMax", ""},
      {"LimitNOFILE", ""},       {"OOMScoreAdjust", ""},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_EQ(s.count(key), 1u);
    if (!value.empty()) {
      EXPECT_EQ(s.find(key)->second, value);
    }
  }
  // Under host-wide memory pressure the kernel picks the exporter before
  // syslog-ng, whose unit keeps the default 0.
  const int oomAdjust = std::atoi(Setting(s, "OOMScoreAdjust").c_str());
  EXPECT_GT(oomAdjust, 0);
  EXPECT_LE(oomAdjust, 1000);
}

TEST(SystemdUnit, KeepsLeastPrivilege) {
  const auto s = ServiceSettings(ReadFile(kUnit));
  // Each set exactly once, to exactly this: the exposure score above moves
  // little for any one of them.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"User", "root"},
      {"CapabilityBoundingSet", ""},
      {"AmbientCapabilities", ""},
      {"NoNewPrivileges", "true"},
      {"PrivateUsers", "true"},
      {"ProtectSystem", "strict"},
      {"ReadWritePaths", "/var/log/orvik-exporter"},
      {"UMask", "0077"},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_EQ(s.count(key), 1u);
    EXPECT_EQ(s.find(key)->second, value);
  }
}

// The exporter under test, with the waits a slow emulated build needs.
struct Exporter : RunningExporter {
  explicit Exporter(const std::string& socketPath, std::vector<std::string> env = {})
      : RunningExporter({.socketPath = socketPath,
                         .logLevel = "info",
                         .env = std::move(env),
                         .timeout = std::chrono::seconds(30)}) {}
  long StatusField(const std::string& key) const { return ProcStatusField(pid(), key); }
  size_t Descriptors() const {
    const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd");
    return static_cast<size_t>(std::distance(begin(fds), end(fds)));
  }
};

TEST(SystemdUnit, SighupEndsTheExporterBySignal) {
  // systemd counts a death by SIGHUP as clean, which is why the unit forces
  // a restart for it. Were SIGHUP ever caught and turned into exit status 0,
  // that setting would stop covering it.
  TempDir dir;
  Exporter exporter(dir.File("no-syslog-ng.ctl"));
  ASSERT_TRUE(exporter.ready()) << exporter.process().Stderr();
  exporter.process().Signal(SIGHUP);
  EXPECT_EQ(exporter.process().Wait(std::chrono::seconds(30)), 128 + SIGHUP)
      << exporter.process().Stderr();
}

// A syslog-ng listing of the given number of rows, every one published: a
// file source for every six file destinations, each of those with its five
// counters.
std::string Listing(int rows) {
  static const char* const kTypes[] = {"processed", "dropped", "queued", "written", "memory_usage"};
  std::string out;
  int n = 0;
  for (int i = 0; n < rows; ++i) {
    const std::string id = std::to_string(1000000 + i).substr(1);
    if (i % 6 == 0) {
      out += "src.file;s_app_" + id + "#0;/var/log/app/" + id + ".log;a;processed;" +
             std::to_string(i * 7) + "\n";
      ++n;
    }
    for (const char* type : kTypes) {
      if (n == rows) break;
      out += "dst.file;d_app_" + id + "#0;/var/log/out/" + id + ".log;a;" + type + ";" +
             std::to_string(i * 13) + "\n";
      ++n;
    }
  }
  return out;
}

// Opens count idle TCP connections to the port; their descriptors.
std::vector<int> IdleConnections(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
constexpr const char* kProtobufText =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text";

// Bytes waiting in the kernel's send queues of the exporter's connections
// on the port: charged to the unit beside its resident set.
long long SendQueueBytes(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  long long total = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    total += std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return total;
}

TEST(SystemdUnit, LimitsHoldAFloodOfScrapesOfTheLargestListing) {
  const auto s = ServiceSettings(ReadFile(kUnit));
  const long long memoryHigh = Bytes(Setting(s, "MemoryHigh"));
  const long long memoryMax = Bytes(Setting(s, "MemoryMax"));
  const long descriptorMax = std::atol(Setting(s, "LimitNOFILE").c_str());
  ASSERT_GT(memoryHigh, 0) << "MemoryHigh must be a byte size";
  ASSERT_GT(memoryMax, memoryHigh) << "MemoryMax must be a byte size above MemoryHigh";
  ASSERT_GT(descriptorMax, 0);

  // The largest listing the exporter is sized for. A sanitizer build holds
  // freed memory back for a while (256 MB by default), which no release
  // build does: without that its peak comes near a release build's.
  FakePeer peer(SyslogNGLikeScript(Listing(100000)));
  Exporter exporter(peer.path(), {"ASAN_OPTIONS=quarantine_size_mb=0"});
  ASSERT_TRUE(exporter.ready()) << exporter.process().Stderr();

  // Idle connections cost a descriptor each: a full table of them has to
  // fit beside the scrape peak, so that such a flood runs out of
  // descriptors (the listener backs off) before it gets the exporter killed.
  const long rssBefore = exporter.StatusField("VmRSS");
  const size_t fdsBefore = exporter.Descriptors();
  constexpr int kIdle = 1000;
  std::vector<int> idle = IdleConnections(exporter.port(), kIdle);
  ASSERT_EQ(idle.size(), static_cast<size_t>(kIdle));
  // A descriptor or two of the start-up may come and go meanwhile.
  ASSERT_TRUE(Eventually([&] { return exporter.Descriptors() + 2 >= fdsBefore + kIdle; },
                         std::chrono::seconds(30)));
  const double bytesPerIdle =
      static_cast<double>(exporter.StatusField("VmRSS") - rssBefore) * 1024 / kIdle;
  for (int fd : idle) ::close(fd);

  // One scrape, then 20 at once.
  ASSERT_EQ(HttpRequest(exporter.port(), "GET", "/metrics").status, 200);
  std::vector<int> statuses(20);
  std::vector<std::thread> scrapes;
  for (size_t i = 0; i < statuses.size(); ++i) {
    scrapes.emplace_back([&, i] {
      // What Prometheus asks for: text or delimited protobuf, gzip or not.
      // None of it may meet the answer budget's 503.
      std::vector<std::string> headers;
      if (i % 2) headers.emplace_back("Accept-Encoding: gzip");
      if (i % 4 >= 2) headers.emplace_back(std::string("Accept: ") + kDelimited);
      statuses[i] = HttpRequest(exporter.port(), "GET", "/metrics", headers).status;
    });
  }
  for (auto& t : scrapes) t.join();
  EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 200));
  const long long peak = exporter.StatusField("VmHWM") * 1024LL;

  // Ordinary load stays well below the point where the kernel starts to
  // throttle; the 20-at-once peak varies by a sixth from run to run.
  EXPECT_GT(memoryHigh, peak + peak / 2) << "peak RSS " << (peak >> 20) << " MiB";
  EXPECT_LT(peak + bytesPerIdle * static_cast<double>(descriptorMax),
            static_cast<double>(memoryMax))
      << bytesPerIdle << " bytes per idle connection";
  // The caps protect the host: within a small multiple of what the exporter
  // needs, not gigabytes that a 2 to 4 GB log host does not have to spare.
  EXPECT_LT(memoryMax, 8 * peak) << "peak RSS " << (peak >> 20) << " MiB";
}

// What any client on the network can do with well-formed requests alone
// stays under MemoryHigh with the largest listing.
class Floods : public ::testing::Test {
 protected:
  void SetUp() override {
    memoryHigh = Bytes(Setting(ServiceSettings(ReadFile(kUnit)), "MemoryHigh"));
    ASSERT_GT(memoryHigh, 0);
    // Without the sanitizer's quarantine the peak comes near a release
    // build's, as above.
    exporter = std::make_unique<Exporter>(
        peer.path(), std::vector<std::string>{"ASAN_OPTIONS=quarantine_size_mb=0"});
    ASSERT_TRUE(exporter->ready()) << exporter->process().Stderr();
    ASSERT_EQ(HttpRequest(exporter->port(), "GET", "/metrics").status, 200);
  }

  long long Peak() const { return exporter->StatusField("VmHWM") * 1024LL; }

  FakePeer peer{SyslogNGLikeScript(Listing(100000))};
  std::unique_ptr<Exporter> exporter;
  long long memoryHigh = 0;
};

TEST_F(Floods, ProtobufTextAtTheGatheringPoolsFullConcurrency) {
  // Protobuf text is the costliest answer to build. Seven is the largest
  // pool on any host: more than this one's, so some also wait their turn.
  constexpr int kScrapes = 7;
  std::vector<int> statuses(kScrapes);
  std::vector<std::thread> scrapes;
  for (int i = 0; i < kScrapes; ++i) {
    scrapes.emplace_back([&, i] {
      statuses[static_cast<size_t>(i)] = HttpRequest(exporter->port(), "GET", "/metrics",
                                                     {std::string("Accept: ") + kProtobufText})
                                             .status;
    });
  }
  for (auto& t : scrapes) t.join();
  // Each one is answered or, past the answer budget, refused; none waits
  // forever and the process lives.
  for (int s : statuses) EXPECT_TRUE(s == 200 || s == 503) << s;
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_LT(Peak(), memoryHigh) << "peak RSS " << (Peak() >> 20) << " MiB";
}

TEST_F(Floods, StalledReadersHoldNoMoreThanTheBudget) {
  // Clients that ask for the largest answer and read none of it: their
  // answers and the kernel's send queues stay, with no time-out to end
  // them, so both count against the cap.
  constexpr int kReaders = 24;
  std::vector<int> fds;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval wait{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(exporter->port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    fds.push_back(fd);
  }
  // Every one has its status line once its answer is built or refused.
  int answered = 0;
  for (int fd : fds) {
    char head[12];
    if (::recv(fd, head, sizeof head, MSG_PEEK | MSG_WAITALL) == sizeof head) ++answered;
  }
  EXPECT_EQ(answered, kReaders);
  // The light pages still answer beside them.
  EXPECT_EQ(HttpRequest(exporter->port(), "GET", "/healthz").status, 200);
  const long long queued = SendQueueBytes(exporter->port());
  EXPECT_LT(Peak() + queued, memoryHigh)
      << "peak RSS " << (Peak() >> 20) << " MiB, send queues " << (queued >> 20) << " MiB";
  for (int fd : fds) ::close(fd);
}

TEST(SystemdUnit, TasksMaxLeavesRoomForEveryThread) {
  const long tasksMax = std::atol(Setting(ServiceSettings(ReadFile(kUnit)), "TasksMax").c_str());
  ASSERT_GT(tasksMax, 0);
  // A syslog-ng slow to answer keeps the gathering threads busy, so more
  // scrapes at once than the pool may hold bring the exporter to its most
  // threads.
  FakePeer peer(
      [](PeerConn& c) {
        c.ReadRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.Send(std::string(kStatsHeader) + "src.file;s#0;/l;a;processed;1\n.\n");
        c.WaitForClose();
      },
      256);
  Exporter exporter(peer.path());
  ASSERT_TRUE(exporter.ready()) << exporter.process().Stderr();
  std::atomic<bool> done{false};
  long peakThreads = 0;
  std::thread sampler([&] {
    while (!done) {
      peakThreads = std::max(peakThreads, exporter.StatusField("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> scrapes;
  std::atomic<int> ok{0};
  for (int i = 0; i < 80; ++i) {
    scrapes.emplace_back(
        [&] { ok += HttpRequest(exporter.port(), "GET", "/metrics").status == 200; });
  }
  for (auto& t : scrapes) t.join();
  done = true;
  sampler.join();
  EXPECT_EQ(ok, 80);
  // The I/O threads follow the cores, the rest are bounded: room for a
  // 256-core host.
  const long cores = static_cast<long>(std::thread::hardware_concurrency());
  EXPECT_GE(tasksMax, peakThreads - cores + 256) << peakThreads << " threads at the peak";
}

}  // namespace
}  // namespace vantorel::testing
