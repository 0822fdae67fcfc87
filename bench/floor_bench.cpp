// A scrape against the least work a scrape must do. For generated listings
// of 10,000 and 100,000 rows served by the fast scripted peer it alternates
//   - one GET /metrics from the built exporter (identity, and with
//     Accept-Encoding: gzip), timed by this client to the last byte, and
//   - one scrape of scrape_floor (bench/scrape_floor.cpp: seven queries,
//     the same row picking, one output buffer), timed from the command to
//     its answer,
// the order flipped pair by pair, and reports the medians and their ratio.
// Before that it checks that the floor picks the same samples as the
// exporter (same series and values, order aside), so the floor cannot win
// by doing less than a scrape must. Then CPU per scrape of either process,
// from utime + stime in /proc/<pid>/stat over a run of scrapes.
//
// Every figure ends up on a line of its own under "figures:".
//
// Usage: floor_bench [pairs]   (default 31; at least 21 is what the figures
// are quoted with)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collector/fake_peer.hpp"
#include "figures.hpp"
#include "generated_rows.hpp"
#include "support/exporter.hpp"
#include "support/support.hpp"

namespace vt = vantorel::testing;
using namespace vantorel::bench;  // Clock, Ms, Median, Figure

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "floor_bench: %s\n", why.c_str());
  std::exit(1);
}

// utime + stime of a whole process, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = vt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// scrape_floor as a child process driven through its standard input.
class Floor {
 public:
  explicit Floor(const std::string& socketPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(VANTOREL_SCRAPE_FLOOR, VANTOREL_SCRAPE_FLOOR, socketPath.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Floor() {
    std::fclose(to_);
    std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  pid_t pid() const { return pid_; }
  std::string Ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char line[4096];
    if (!std::fgets(line, sizeof line, from_)) Die("scrape_floor ended");
    std::string answer(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  size_t Scrape(bool gzip) { return std::stoul(Ask(gzip ? "gzip" : "identity")); }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class Exporter : public vt::ExporterProcess {
 public:
  explicit Exporter(const std::string& socketPath)
      : vt::ExporterProcess({.socketPath = socketPath}) {
    if (!ready()) Die("exporter did not start: " + process().Stderr());
    buf_.resize(size_t{64} << 20);
  }

  // One GET on a fresh connection, read to the last byte of the body into
  // a buffer that is already there; returns the body size (0 unless 200).
  size_t Scrape(bool gzip, std::string* body = nullptr) {
    const int fd = vt::Connect(port());
    if (fd < 0) return 0;
    const std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t got = 0, headEnd = 0, want = 0;
    while (got < buf_.size()) {
      const ssize_t n = ::recv(fd, buf_.data() + got, buf_.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (headEnd == 0) {
        const std::string_view seen(buf_.data(), got);
        const size_t end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        headEnd = end + 4;
        const size_t cl = seen.find("Content-Length: ");
        if (!seen.starts_with("HTTP/1.1 200") || cl == std::string_view::npos || cl > end) break;
        want = headEnd + std::strtoul(buf_.data() + cl + 16, nullptr, 10);
      }
      if (got >= want) break;
    }
    ::close(fd);
    if (headEnd == 0 || got < want) return 0;
    if (body) body->assign(buf_.data() + headEnd, want - headEnd);
    return want - headEnd;
  }

 private:
  std::vector<char> buf_;
};

// The samples of a text exposition as "series value" with the value read
// as a number, sorted: what the floor and the exporter must agree on.
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# TYPE ")) {
      out.push_back(line);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    char value[64];
    std::snprintf(value, sizeof value, "%.17g", std::strtod(line.c_str() + blank + 1, nullptr));
    out.push_back(line.substr(0, blank) + " " + value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void CheckSameSamples(Exporter& exporter, Floor& floor, const vt::TempDir& dir) {
  std::string body;
  if (exporter.Scrape(false, &body) == 0) Die("scrape failed");
  floor.Scrape(false);
  const std::string dump = dir.File("floor.txt");
  if (floor.Ask("dump " + dump) != "ok") Die("dump failed");
  const auto mine = Samples(body), floors = Samples(vt::ReadFile(dump));
  if (mine != floors) {
    std::vector<std::string> onlyOne;
    std::set_symmetric_difference(mine.begin(), mine.end(), floors.begin(), floors.end(),
                                  std::back_inserter(onlyOne));
    Die("the floor's samples differ from the exporter's (" + std::to_string(mine.size()) +
        " against " + std::to_string(floors.size()) + "), e.g. " + onlyOne.front());
  }
}

void TimePairs(Exporter& exporter, Floor& floor, size_t rows, int pairs, bool gzip) {
  std::vector<double> scrapes, floors;
  for (int i = -3; i < pairs; ++i) {
    double scrapeMs = 0, floorMs = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool scrapeTurn = (turn == 0) == (i % 2 == 0);
      const auto t0 = Clock::now();
      const size_t n = scrapeTurn ? exporter.Scrape(gzip) : floor.Scrape(gzip);
      const double ms = Ms(Clock::now() - t0);
      if (n == 0) Die(scrapeTurn ? "scrape failed" : "floor failed");
      (scrapeTurn ? scrapeMs : floorMs) = ms;
    }
    if (i < 0) continue;  // warm-up
    scrapes.push_back(scrapeMs);
    floors.push_back(floorMs);
  }
  const double s = Median(scrapes), f = Median(floors);
  const char* coding = gzip ? "gzip" : "identity";
  std::printf("%-8zu %-9s %12.2f %12.2f %8.3f\n", rows, coding, s, f, s / f);
  std::fflush(stdout);
  Figure("scrape / floor, " + std::to_string(rows) + " rows, " + coding, s / f, "x");
}

void CpuPerScrape(Exporter& exporter, Floor& floor, size_t rows, int scrapes) {
  const double e0 = CpuSeconds(exporter.pid());
  for (int i = 0; i < scrapes; ++i) exporter.Scrape(false);
  const double e1 = CpuSeconds(exporter.pid());
  const double f0 = CpuSeconds(floor.pid());
  for (int i = 0; i < scrapes; ++i) floor.Scrape(false);
  const double f1 = CpuSeconds(floor.pid());
  const double mine = (e1 - e0) * 1000 / scrapes, floors = (f1 - f0) * 1000 / scrapes;
  std::printf("%-8zu CPU ms per identity scrape over %d: exporter %.2f, floor %.2f, %.3fx\n", rows,
              scrapes, mine, floors, mine / floors);
  Figure("exporter CPU per scrape (ms), " + std::to_string(rows) + " rows", mine);
  Figure("exporter CPU / floor CPU, " + std::to_string(rows) + " rows, identity", mine / floors,
         "x");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int pairs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  std::printf("floor_bench: median of %d alternating pairs against the fast peer\n", pairs);
  std::printf("%-8s %-9s %12s %12s %8s\n", "rows", "encoding", "scrape_ms", "floor_ms", "ratio");
  for (const size_t rows : {size_t{10000}, size_t{100000}}) {
    vt::FakePeer peer(vt::SyslogNGLikeScript(vantorel::bench::GeneratedRows(rows)));
    vt::TempDir dir;
    Exporter exporter(peer.path());
    Floor floor(peer.path());
    CheckSameSamples(exporter, floor, dir);
    for (const bool gzip : {false, true}) TimePairs(exporter, floor, rows, pairs, gzip);
    CpuPerScrape(exporter, floor, rows, rows == 10000 ? 100 : 30);
  }
  vantorel::bench::PrintFigures();
  return 0;
}
