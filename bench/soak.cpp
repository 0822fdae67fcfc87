// A long soak of the built exporter: SCRAPES requests (default 100,000)
// against a scripted peer serving a 10,000-row listing. In every hundred:
//   - 98 well-formed GET /metrics on a keep-alive connection (a fresh one
//     every hundred; one in 20 asks for gzip). Each must be a full 200: the
//     status, a Content-Length, the whole body, and the same bytes as the
//     first good answer of its encoding.
//   - 1 malformed or abandoned request on a connection of its own (garbage
//     request line, head cut off, reader gone mid-answer, bad chunked body,
//     request dropped unread, bad Content-Length), answered 400 or nothing.
//   - 1 scrape while the peer misbehaves (reset, cut mid-listing, malformed
//     rows, no "." line, closed at once, slow trickle, one of the seven
//     queries left hanging until its deadline), tallied by answer;
//     only no answer or a short body counts as a failure.
// Every 10,000 requests it prints the exporter's RSS, descriptors and
// threads. At the end: RSS within 1 MiB of the level after the first
// 10,000, descriptors and threads back to the baseline taken before the
// first scrape, no failed good scrape. Exits 1 when a verdict fails.
//
// Usage: soak [SCRAPES]
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/fake_peer.hpp"
#include "generated_rows.hpp"
#include "support/exporter.hpp"
#include "support/inflate.hpp"
#include "support/support.hpp"

namespace vt = vantorel::testing;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the exporter's resources, from /proc

bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

long OpenFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

struct Sample {
  long rssKb, fds, threads;
};

Sample Measure(pid_t pid) {
  return {vt::ProcStatusField(pid, "VmRSS"), OpenFds(pid), vt::ProcStatusField(pid, "Threads")};
}

// ---- the peer: a 10,000-row listing, or one fault for the whole scrape

enum class PeerMode {
  kNormal,
  kReset,
  kCutMidListing,
  kMalformedRows,
  kNoEndLine,
  kCloseAtOnce,
  kSlowTrickle,
  kOneSilent
};
constexpr PeerMode kFaults[] = {PeerMode::kReset,         PeerMode::kCutMidListing,
                                PeerMode::kMalformedRows, PeerMode::kNoEndLine,
                                PeerMode::kCloseAtOnce,   PeerMode::kSlowTrickle,
                                PeerMode::kOneSilent};
const char* Name(PeerMode m) {
  switch (m) {
    case PeerMode::kNormal:
      return "normal";
    case PeerMode::kReset:
      return "reset";
    case PeerMode::kCutMidListing:
      return "cut mid-listing";
    case PeerMode::kMalformedRows:
      return "malformed rows";
    case PeerMode::kNoEndLine:
      return "no \".\" line";
    case PeerMode::kCloseAtOnce:
      return "closed at once";
    case PeerMode::kSlowTrickle:
      return "slow trickle";
    case PeerMode::kOneSilent:
      return "one query silent";
  }
  return "?";
}

std::atomic<PeerMode> gMode{PeerMode::kNormal};
std::atomic<int> gConnsInMode{0};  // connections since gMode was last set

// Rows with the faults a parser must shrug off: too few fields, a value
// that is no number, a blank line, a long run of junk.
std::string MalformedRows(const std::string& rows) {
  std::string out;
  size_t pos = 0, n = 0;
  while (pos < rows.size()) {
    size_t end = rows.find('\n', pos) + 1;
    out.append(rows, pos, end - pos);
    pos = end;
    switch (++n % 500) {
      case 100:
        out += "dst.file;only;three\n";
        break;
      case 200:
        out += "src.file;s_x#0;/x;a;processed;not-a-number\n";
        break;
      case 300:
        out += "\n";
        break;
      case 400:
        out += std::string(3000, ';') + "\n";
        break;
      default:
        break;
    }
  }
  return out;
}

vt::FakePeer::Script SoakScript(std::string rows) {
  auto normal = vt::SyslogNGLikeScript(rows);
  auto full = std::make_shared<std::string>(std::string(vt::kStatsHeader) + rows + ".\n");
  auto malformed =
      std::make_shared<std::string>(std::string(vt::kStatsHeader) + MalformedRows(rows) + ".\n");
  return [normal, full, malformed](vt::PeerConn& c) {
    const PeerMode mode = gMode.load();
    const int nth = gConnsInMode++;
    if (mode == PeerMode::kNormal) return normal(c);
    // Silence lasts until the exporter's query deadline (a second) gives
    // up; only the scrape's first query meets it, or each such scrape
    // would wait once per family.
    if (mode == PeerMode::kOneSilent && nth > 0) return normal(c);
    if (mode == PeerMode::kReset) return c.Reset();
    c.ReadRequest();
    switch (mode) {
      case PeerMode::kCutMidListing:
        // Half the listing, ending inside a row.
        c.Send(std::string_view(*full).substr(0, full->size() / 2 + 7));
        return;
      case PeerMode::kMalformedRows:
        c.Send(*malformed);
        return c.WaitForClose();
      case PeerMode::kNoEndLine:
        c.Send(std::string_view(*full).substr(0, full->size() - 2));
        return;
      case PeerMode::kCloseAtOnce:
        return;
      case PeerMode::kOneSilent:
        c.Send(std::string_view(*full).substr(0, full->size() / 10));
        return c.WaitForClose(5000);
      case PeerMode::kSlowTrickle: {
        // Four pieces 20 ms apart, well inside the query's deadline.
        const size_t piece = full->size() / 4 + 1;
        for (size_t off = 0; off < full->size(); off += piece) {
          if (off) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          c.Send(std::string_view(*full).substr(off, piece));
        }
        return c.WaitForClose();
      }
      default:
        return;
    }
  };
}

// ---- the HTTP client side

constexpr int kReceiveTimeoutS = 30;  // an answer later than this is a hang

struct Answer {
  int status = 0;         // 0: no answer (closed, reset or timed out)
  bool complete = false;  // Content-Length given and the body read in full
  bool serverCloses = false;
  std::string body;
};

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one response; bytes past it stay in `pending` for the next one.
Answer ReadAnswer(int fd, std::string& pending) {
  Answer a;
  char buf[65536];
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return a;
    pending.append(buf, static_cast<size_t>(n));
  }
  const std::string head = pending.substr(0, headEnd + 2);
  pending.erase(0, headEnd + 4);
  if (head.rfind("HTTP/1.1 ", 0) != 0) return a;
  a.status = std::atoi(head.c_str() + 9);
  long length = -1;
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (lower.rfind("content-length:", 0) == 0) length = std::atol(line.c_str() + 15);
    if (lower.rfind("connection:", 0) == 0 && lower.find("close") != std::string::npos) {
      a.serverCloses = true;
    }
  }
  if (length < 0) return a;
  while (pending.size() < static_cast<size_t>(length)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  const size_t got = std::min(pending.size(), static_cast<size_t>(length));
  a.body = pending.substr(0, got);
  pending.erase(0, got);
  a.complete = got == static_cast<size_t>(length);
  return a;
}

// A keep-alive connection, opened again when the server closes it or the
// caller asks for a fresh one.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { Drop(); }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }
  Answer Get(bool gzip) {
    if (fd_ < 0) fd_ = vt::Connect(port_, kReceiveTimeoutS);
    if (fd_ < 0) return {};
    std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (gzip) req += "Accept-Encoding: gzip\r\n";
    req += "\r\n";
    Answer a;
    if (SendAll(fd_, req)) a = ReadAnswer(fd_, pending_);
    if (!a.complete || a.serverCloses) Drop();
    return a;
  }

 private:
  int port_;
  int fd_ = -1;
  std::string pending_;
};

// The bad requests, each on a connection of its own. Returns the status
// the exporter answered, 0 for none.
constexpr const char* kBadNames[] = {"garbage request line",   "head cut off, closed",
                                     "reader gone mid-answer", "bad chunked body",
                                     "request dropped unread", "bad Content-Length"};
constexpr int kBadKinds = sizeof kBadNames / sizeof kBadNames[0];

int BadRequest(int port, int kind) {
  // The answer to a bad request comes at once; no need to wait long.
  const int fd = vt::Connect(port, 5);
  if (fd < 0) return -1;
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string pending;
  int status = 0;
  switch (kind) {
    case 0:
      SendAll(fd, "\x16\x03\x01 \x7f garbage\r\n\r\n");
      status = ReadAnswer(fd, pending).status;
      break;
    case 1:
      SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Enc");
      break;
    case 2: {
      SendAll(fd, get);
      char buf[16];
      if (::recv(fd, buf, sizeof buf, MSG_WAITALL) == sizeof buf) status = std::atoi(buf + 9);
      break;
    }
    case 3:
      SendAll(fd,
              "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "zz\r\nhello\r\n0\r\n\r\n");
      status = ReadAnswer(fd, pending).status;
      break;
    case 4:
      SendAll(fd, get);
      break;
    case 5:
      SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12x\r\n\r\n");
      status = ReadAnswer(fd, pending).status;
      break;
    default:
      break;
  }
  ::close(fd);
  return status;
}

// One whole gzip member inflated, or "" when it is not one.
std::string Gunzip(const std::string& in) {
  bool whole = false;
  std::string out = vt::Inflate(in, &whole);
  return whole ? out : "";
}

// ---- the run

// Ctrl-C ends the loop early but still settles and gives the verdicts.
volatile sig_atomic_t gStop = 0;
void OnInterrupt(int) { gStop = 1; }

struct Row {
  long done;
  Sample s;
  long failures;
  double elapsedS;
};

void PrintRow(const Row& r) {
  std::printf("%9ld %9ld %6ld %8ld %9ld %10.1f\n", r.done, r.s.rssKb, r.s.fds, r.s.threads,
              r.failures, r.elapsedS);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, OnInterrupt);
  const long total = argc > 1 ? std::max(100L, std::atol(argv[1])) : 100000;
  const long rowEvery = std::min(10000L, std::max(100L, total / 10));

  vt::FakePeer peer(SoakScript(vantorel::bench::GeneratedRows(10000)));
  vt::ExporterProcess exporter({.socketPath = peer.path(), .logLevel = "info"});
  if (!exporter.ready()) {
    std::fprintf(stderr, "soak: the exporter did not start\n%s",
                 exporter.process().Stderr().c_str());
    return 1;
  }
  const int port = exporter.port();
  const pid_t pid = exporter.pid();
  // WaitForPort's probe connection may still be closing on the server side.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Sample baseline = Measure(pid);

  std::printf("soak: %ld requests, 10,000-row listing from a scripted peer\n", total);
  std::printf("%9s %9s %6s %8s %9s %10s\n", "requests", "rss_kib", "fds", "threads", "failures",
              "elapsed_s");
  const auto t0 = Clock::now();
  PrintRow({0, baseline, 0, 0});

  Client client(port);
  std::string reference[2];  // identity, gzip
  long good = 0, goodFull = 0, failures = 0, faultScrapes = 0, badRequests = 0;
  std::map<std::string, long> faultAnswers, badAnswers;
  std::vector<Row> rows;
  bool died = false;

  long done = 0;
  for (long i = 1; i <= total && !died && !gStop; ++i) {
    done = i;
    const long slot = i % 100;
    if (slot == 37) {
      const int kind = static_cast<int>((i / 100) % kBadKinds);
      const int status = BadRequest(port, kind);
      ++badRequests;
      ++badAnswers[std::string(kBadNames[kind]) + ": " +
                   (status ? std::to_string(status) : std::string("none"))];
    } else if (slot == 71) {
      const PeerMode mode = kFaults[(i / 100) % std::size(kFaults)];
      gConnsInMode = 0;
      gMode = mode;
      Answer a = client.Get(false);
      gMode = PeerMode::kNormal;
      ++faultScrapes;
      std::string what = a.status == 0 ? "no answer" : std::to_string(a.status);
      if (a.status == 200) {
        what += a.body.find("\nsyslog_ng_up 0\n") != std::string::npos   ? ", syslog_ng_up 0"
                : a.body.find("\nsyslog_ng_up 1\n") != std::string::npos ? ", syslog_ng_up 1"
                                                                         : ", no syslog_ng_up";
      }
      if (a.status != 0 && !a.complete) what += ", body cut short";
      if (a.status == 0 || !a.complete) ++failures;
      ++faultAnswers[std::string(Name(mode)) + ": " + what];
    } else {
      if (slot == 0) client.Drop();  // a fresh connection every hundred
      const bool gzip = slot % 20 == 3;
      Answer a = client.Get(gzip);
      ++good;
      std::string& ref = reference[gzip ? 1 : 0];
      // The first good answer of each encoding is the reference: identity
      // with every family up, gzip inflating to the identity reference
      // (its compressor gives the same bytes for the same input).
      if (a.status == 200 && a.complete && ref.empty() &&
          (gzip ? !reference[0].empty() && Gunzip(a.body) == reference[0]
                : a.body.find("\nsyslog_ng_up 1\n") != std::string::npos &&
                      a.body.find("\nsyslog_ng_up 0\n") == std::string::npos)) {
        ref = a.body;
      }
      if (a.status == 200 && a.complete && !ref.empty() && a.body == ref) {
        ++goodFull;
      } else {
        ++failures;
        if (failures <= 10) {
          // Kept for a look at what went missing: the temp folder goes.
          const std::string kept =
              "/tmp/soak-failed-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".body";
          vt::WriteFile(kept, a.body);
          std::fprintf(stderr,
                       "soak: request %ld: status %d, %s, body %zu bytes (reference %zu), "
                       "kept in %s\n",
                       i, a.status,
                       a.complete ? "Content-Length read in full" : "cut short or no length",
                       a.body.size(), ref.size(), kept.c_str());
        }
      }
    }
    if (i % rowEvery == 0 || i == total || gStop) {
      if (!Alive(pid)) died = true;
      // The exporter lets go of an answer's buffer only after its last
      // write completes, which can be after the client has read it all:
      // a moment's pause keeps a 1.2 MB answer still held out of the row.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      rows.push_back(
          {i, Measure(pid), failures, std::chrono::duration<double>(Clock::now() - t0).count()});
      PrintRow(rows.back());
    }
  }
  client.Drop();
  if (gStop) std::printf("-- interrupted after %ld requests\n", done);

  // Gathering threads retire after a minute idle: wait them out, and the
  // descriptors of the last connections.
  Sample settled = Measure(pid);
  const auto settleUntil = Clock::now() + std::chrono::seconds(70);
  while (!died && (settled.fds > baseline.fds || settled.threads > baseline.threads) &&
         Clock::now() < settleUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    settled = Measure(pid);
  }
  const double settleS =
      std::chrono::duration<double>(Clock::now() - t0).count() - rows.back().elapsedS;
  std::printf("%9s %9ld %6ld %8ld %9s %10s  (after %.1f s idle)\n", "settled", settled.rssKb,
              settled.fds, settled.threads, "", "", settleS);

  std::printf("\nbad requests (%ld), by kind and answer:\n", badRequests);
  for (const auto& [k, n] : badAnswers) std::printf("  %-40s %6ld\n", k.c_str(), n);
  std::printf("peer faults (%ld scrapes), by fault and answer:\n", faultScrapes);
  for (const auto& [k, n] : faultAnswers) std::printf("  %-40s %6ld\n", k.c_str(), n);
  std::printf("reference bodies: identity %zu bytes, gzip %zu bytes\n", reference[0].size(),
              reference[1].size());

  // The first row is the level after 10,000 requests (or a tenth of a
  // shorter run).
  const long growth = rows.back().s.rssKb - rows.front().s.rssKb;
  const bool rssOk = growth <= 1024;
  const bool fdsOk = settled.fds <= baseline.fds;
  const bool threadsOk = settled.threads <= baseline.threads;
  const bool goodOk = goodFull == good && failures == 0;
  std::printf("\nverdicts:\n");
  std::printf("  %-4s exporter alive at the end\n", died ? "FAIL" : "ok");
  std::printf("  %-4s RSS end - RSS after %ld requests: %+ld KiB (limit 1024)\n",
              rssOk ? "ok" : "FAIL", rows.front().done, growth);
  std::printf("  %-4s descriptors %ld, baseline %ld\n", fdsOk ? "ok" : "FAIL", settled.fds,
              baseline.fds);
  std::printf("  %-4s threads %ld, baseline %ld\n", threadsOk ? "ok" : "FAIL", settled.threads,
              baseline.threads);
  std::printf("  %-4s well-formed scrapes a full 200: %ld of %ld; failures in all: %ld\n",
              goodOk ? "ok" : "FAIL", goodFull, good, failures);
  return !died && rssOk && fdsOk && threadsOk && goodOk ? 0 : 1;
}
