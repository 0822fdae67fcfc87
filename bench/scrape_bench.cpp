// Whole-process scrape cost. For listings of about 1,000 and 10,000 rows
// served by a real private syslog-ng, and for those listings and a
// generated one of 100,000 rows served by a fast scripted peer, it
// alternates
//   - one full GET /metrics from the built exporter (identity, and with
//     Accept-Encoding: gzip), and
//   - seven back-to-back raw "STATS CSV" queries that only read the answer
//     to its "." line (what a scrape cannot avoid: one query per family),
// and reports the medians and their ratio. For the real syslog-ng it also
// times the same pair as an outside client does: curl's time_total for the
// scrape against raw_stats (a separate process doing the seven queries) by
// its own clock, the order flipped every pair. Then it measures the exporter's
// memory: idle RSS, the peak of one scrape above idle against the listing's
// size, the peak while 3 waves of 20 scrapes of the 10,000-row listing run
// at once, and RSS 5 s after that burst against idle.
//
// Every figure ends up on a line of its own under "figures:".
//
// Usage: scrape_bench [rounds]   (default 21)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "collector/fake_peer.hpp"
#include "figures.hpp"
#include "generated_rows.hpp"
#include "integration/syslog_ng_harness.hpp"
#include "support/exporter.hpp"
#include "support/support.hpp"

namespace vt = vantorel::testing;
using namespace vantorel::bench;  // Clock, Ms, Median, Figure

namespace {

// One raw query: connect, send the request, read until the "." line.
// Returns the answer's size, or 0 on failure.
size_t RawQuery(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, "STATS CSV\n", 10, MSG_NOSIGNAL);
  static thread_local std::vector<char> buf(1 << 16);
  size_t total = 0;
  char tail[3] = {0, 0, 0};  // the last three bytes seen
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    for (ssize_t i = std::max<ssize_t>(0, n - 3); i < n; ++i) {
      tail[0] = tail[1];
      tail[1] = tail[2];
      tail[2] = buf[static_cast<size_t>(i)];
    }
    if (tail[0] == '\n' && tail[1] == '.' && tail[2] == '\n') break;
  }
  ::close(fd);
  return total;
}

// The rows of the listing as the peer sends them (between header and ".").
std::string CaptureRows(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  ::send(fd, "STATS CSV\n", 10, MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  while (!all.ends_with("\n.\n")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headerEnd = all.find('\n');
  size_t end = all.rfind("\n.\n");
  if (headerEnd == std::string::npos || end == std::string::npos || end < headerEnd) return "";
  return all.substr(headerEnd + 1, end - headerEnd);
}

size_t CountLines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

class Exporter : public vt::ExporterProcess {
 public:
  explicit Exporter(const std::string& socketPath)
      : vt::ExporterProcess({.socketPath = socketPath, .logLevel = "info"}) {}
  bool ok() const { return ready(); }
  // Status 200 and the body size, else 0.
  size_t Scrape(bool gzip = false) {
    auto r = vt::HttpRequest(
        port(), "GET", "/metrics",
        gzip ? std::vector<std::string>{"Accept-Encoding: gzip"} : std::vector<std::string>{});
    return r.status == 200 ? r.body.size() : 0;
  }
};

struct Figures {
  double scrapeMs = 0, rawMs = 0;
  size_t scrapeBytes = 0;
};

// Alternates a scrape and seven raw queries, rounds times, after a warm-up.
Figures Measure(Exporter& exporter, const std::string& ctl, int rounds, bool gzip) {
  std::vector<double> scrapes, raws;
  Figures f;
  for (int i = -2; i < rounds; ++i) {
    auto t0 = Clock::now();
    size_t bytes = exporter.Scrape(gzip);
    auto t1 = Clock::now();
    for (int q = 0; q < 7; ++q) RawQuery(ctl);
    auto t2 = Clock::now();
    if (bytes == 0) {
      std::fprintf(stderr, "scrape failed\n");
      std::exit(1);
    }
    f.scrapeBytes = bytes;
    if (i < 0) continue;  // warm-up
    scrapes.push_back(Ms(t1 - t0));
    raws.push_back(Ms(t2 - t1));
  }
  f.scrapeMs = Median(scrapes);
  f.rawMs = Median(raws);
  return f;
}

// Runs a command and returns the first number it prints, or -1.
double CommandNumber(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double v = -1;
  if (std::fscanf(p, "%lf", &v) != 1) v = -1;
  return ::pclose(p) == 0 ? v : -1;
}

// The pair as an outside client times it: curl's own total for one GET
// /metrics, and raw_stats' own time for seven queries, each a process of
// its own; which of the two goes first alternates pair by pair.
Figures MeasureOutside(const Exporter& exporter, const std::string& ctl, int rounds, bool gzip) {
  const std::string curl = std::string("curl -s -o /dev/null -w '%{time_total}\\n' ") +
                           (gzip ? "-H 'Accept-Encoding: gzip' " : "") +
                           "http://127.0.0.1:" + std::to_string(exporter.port()) + "/metrics";
  const std::string raw = std::string(VANTOREL_RAW_STATS) + " '" + ctl + "' 7";
  std::vector<double> scrapes, raws;
  for (int i = -2; i < rounds; ++i) {
    double scrape = 0, raw7 = 0;
    if (i % 2 == 0) {
      scrape = CommandNumber(curl) * 1000;
      raw7 = CommandNumber(raw);
    } else {
      raw7 = CommandNumber(raw);
      scrape = CommandNumber(curl) * 1000;
    }
    if (scrape <= 0 || raw7 <= 0) {
      std::fprintf(stderr, "outside pair failed: curl %.3f ms, raw_stats %.3f ms\n", scrape, raw7);
      std::exit(1);
    }
    if (i < 0) continue;  // warm-up
    scrapes.push_back(scrape);
    raws.push_back(raw7);
  }
  return {Median(scrapes), Median(raws), 0};
}

std::string SyslogNGConfig(int destinations) {
  std::string body = "options { " + vt::SyslogNG::StatsLevelOption(1) + " };\n";
  body += "source s_in { unix-dgram(\"@DIR@/in.sock\"); };\n";
  for (int i = 0; i < destinations; ++i) {
    body += "destination d_" + std::to_string(i) + " { file(\"@DIR@/out/" + std::to_string(i) +
            ".log\" create-dirs(yes)); };\n";
  }
  body += "log { source(s_in);";
  for (int i = 0; i < destinations; ++i) body += " destination(d_" + std::to_string(i) + ");";
  body += " };\n";
  return body;
}

void RunSizes(const std::string& peer, size_t rowCount, Exporter& exporter, const std::string& ctl,
              int rounds) {
  for (bool gzip : {false, true}) {
    Figures f = Measure(exporter, ctl, rounds, gzip);
    const double ratio = f.scrapeMs / f.rawMs;
    std::printf("%-7zu %-10s %-9s %12.2f %12.2f %10.1f %8.3f\n", rowCount, peer.c_str(),
                gzip ? "gzip" : "identity", f.scrapeMs, f.rawMs,
                static_cast<double>(f.scrapeBytes) / 1000, ratio);
    std::fflush(stdout);
    Figure("scrape / 7 raw queries, " + peer + ", " + std::to_string(rowCount) + " rows, " +
               (gzip ? "gzip" : "identity"),
           ratio, "x");
  }
  if (peer != "syslog-ng") return;
  for (bool gzip : {false, true}) {
    Figures f = MeasureOutside(exporter, ctl, rounds, gzip);
    const double ratio = f.scrapeMs / f.rawMs;
    std::printf("%-7zu %-10s %-9s %12.2f %12.2f %10s %8.3f  (curl vs raw_stats)\n", rowCount,
                peer.c_str(), gzip ? "gzip" : "identity", f.scrapeMs, f.rawMs, "", ratio);
    std::fflush(stdout);
    Figure("curl / raw_stats, " + peer + ", " + std::to_string(rowCount) + " rows, " +
               (gzip ? "gzip" : "identity"),
           ratio, "x");
  }
}

// Peak RSS of one scrape above idle on a fresh exporter, per listing byte.
void OneScrapePeak(const std::string& rows, const std::string& label) {
  vt::FakePeer fake(vt::SyslogNGLikeScript(rows));
  Exporter exporter(fake.path());
  if (!exporter.ok()) std::exit(1);
  const long idleKb = vt::ProcStatusField(exporter.pid(), "VmRSS");
  if (exporter.Scrape() == 0) std::exit(1);
  const long peakKb = vt::ProcStatusField(exporter.pid(), "VmHWM");
  const double listing = static_cast<double>(vt::kStatsHeader.size() + rows.size() + 2);
  Figure("peak RSS of one scrape above idle / listing bytes, " + label,
         static_cast<double>(peakKb - idleKb) * 1024 / listing, "x");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  std::printf(
      "scrape_bench: median of %d alternating rounds; raw = 7 back-to-back STATS CSV "
      "queries read to the \".\" line\n",
      rounds);
  std::printf("%-7s %-10s %-9s %12s %12s %10s %8s\n", "rows", "peer", "encoding", "scrape_ms",
              "raw7_ms", "body_kB", "ratio");

  std::string tenKCtl;
  std::unique_ptr<vt::SyslogNG> keep;
  std::unique_ptr<vt::TempDir> keepDir;
  std::vector<std::string> listings;
  int status = 0;

  for (int target : {1000, 10000}) {
    // A file destination brings 13 rows once it has written a message.
    const int destinations = std::max(1, (target - 20) / 13);
    auto dir = std::make_unique<vt::TempDir>();
    auto sng = std::make_unique<vt::SyslogNG>(dir->path(), SyslogNGConfig(destinations));
    if (!sng->Start(std::chrono::seconds(60))) {
      std::fprintf(stderr, "syslog-ng did not start:\n%s\n", sng->Output().c_str());
      return 1;
    }
    vt::SendDatagram(dir->File("in.sock"), "<13>bench: open every destination");
    std::string rows;
    vt::Eventually(
        [&] {
          rows = CaptureRows(sng->ctlPath());
          return CountLines(rows) >= static_cast<size_t>(target) * 95 / 100;
        },
        std::chrono::seconds(30));
    const size_t rowCount = CountLines(rows);

    vt::FakePeer fake(vt::SyslogNGLikeScript(rows));
    Exporter real(sng->ctlPath());
    Exporter fast(fake.path());
    if (!real.ok() || !fast.ok()) {
      std::fprintf(stderr, "exporter did not start\n");
      return 1;
    }
    RunSizes("syslog-ng", rowCount, real, sng->ctlPath(), rounds);
    RunSizes("fast peer", rowCount, fast, fake.path(), rounds);
    listings.push_back(rows);
    if (target == 10000) {
      keep = std::move(sng);
      keepDir = std::move(dir);
      tenKCtl = keep->ctlPath();
    }
  }
  {
    std::string rows = vantorel::bench::GeneratedRows(100000);
    vt::FakePeer fake(vt::SyslogNGLikeScript(rows));
    Exporter fast(fake.path());
    if (!fast.ok()) return 1;
    RunSizes("fast peer", CountLines(rows), fast, fake.path(), std::max(3, rounds / 3));
    listings.push_back(std::move(rows));
  }

  for (const auto& rows : listings) OneScrapePeak(rows, std::to_string(CountLines(rows)) + " rows");

  // A fresh exporter while 20 scrapes of the 10,000-row listing run at
  // once (three waves), then 5 s of quiet.
  Exporter exporter(tenKCtl);
  if (!exporter.ok()) return 1;
  const long idleKb = vt::ProcStatusField(exporter.pid(), "VmRSS");
  exporter.Scrape();
  int failed = 0;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::thread> threads;
    std::vector<size_t> sizes(20);
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] { sizes[static_cast<size_t>(i)] = exporter.Scrape(i % 2 == 1); });
    }
    for (auto& t : threads) t.join();
    failed += static_cast<int>(std::count(sizes.begin(), sizes.end(), size_t{0}));
  }
  const long peakKb = vt::ProcStatusField(exporter.pid(), "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long afterKb = vt::ProcStatusField(exporter.pid(), "VmRSS");
  Figure("peak RSS, 3 waves of 20 concurrent 10k-row scrapes (MiB)",
         static_cast<double>(peakKb) / 1024);
  Figure("RSS 5 s after the burst / idle RSS", static_cast<double>(afterKb) / idleKb, "x");
  Figure("idle RSS (MiB)", static_cast<double>(idleKb) / 1024);
  if (failed) {
    std::printf("-- %d scrapes of the burst failed\n", failed);
    status = 1;
  }

  vantorel::bench::PrintFigures();
  return status;
}
