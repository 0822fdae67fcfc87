// The STATS answer as the control socket's peer sends it: a scripted peer
// on a UNIX socket sends the fuzzed bytes in a few writes, and the rows the
// collector reads must be those a plain reading of the whole answer gives
// (header line, rows up to the "." line, each row parsed), whatever the
// split and however long the lines. Given a family's pick, it must hand
// over exactly the rows the pick takes from that reading, however it judges
// them on the way. Now and then the seven families are gathered from the
// same answer as well, also through the registries a scrape uses. Quoted
// fields are checked against the byte-by-byte reading of syslog-ng's
// quoting in tests/collector/stats_reference.hpp; now and then one byte of
// the answer is stretched into a megabyte-long run, a name far past every
// buffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "collector/metrics.hpp"
#include "collector/registry.hpp"
#include "collector/stats.hpp"
#include "collector/stats_reference.hpp"
#include "collector/syslog_ng.hpp"
#include "drain.hpp"
#include "log/logger.hpp"
#include "prom/registry.hpp"
#include "util/unicode.hpp"

using namespace vantorel;
using namespace vantorel::collector;

namespace {

// Answers each connection with the script set last: reads the request, sends
// the pieces, each one read by the collector before the next goes out (so
// it sees partial lines), then closes.
class Peer {
 public:
  Peer() {
    char tmpl[] = "/tmp/vantorel-stats-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/syslog-ng.ctl";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  void Script(std::vector<std::string> pieces) {
    std::lock_guard lock(mu_);
    pieces_ = std::move(pieces);
  }

 private:
  void Run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
      if (c < 0) return;                      // shut down
      std::string request;
      char ch;
      while (request.size() < 64) {
        const ssize_t n = ::recv(c, &ch, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;
        request += ch;
        if (ch == '\n') break;
      }
      FUZZ_CHECK_SHOW(request == kStatsRequest, request);
      std::vector<std::string> pieces;
      {
        std::lock_guard lock(mu_);
        pieces = pieces_;
      }
      // The collector's end of the connection: its peer is our socket path.
      sockaddr_storage self{};
      socklen_t len = sizeof self;
      ::getsockname(c, reinterpret_cast<sockaddr*>(&self), &len);
      const int client = pieces.size() > 1 ? fuzz::FindPeerOf(self, len, c) : -1;
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) fuzz::WaitDrained(client);
        std::string_view rest = pieces[i];
        while (!rest.empty()) {
          const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;  // the reader stopped at the "." line and left
          rest.remove_prefix(static_cast<size_t>(n));
        }
      }
      ::close(c);
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> pieces_;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

struct Row {
  std::string objectType, id, instance, state, metric;
  double value;
};

bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The answer read as a whole: nullopt when not even the header line came.
std::optional<std::vector<Row>> Expected(std::string_view answer) {
  std::vector<std::string_view> lines;
  for (size_t nl; (nl = answer.find('\n')) != std::string_view::npos;) {
    lines.push_back(answer.substr(0, nl + 1));
    answer.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::nullopt;
  std::vector<Row> rows;
  std::string scratch;
  for (size_t i = 1; i < lines.size() && lines[i][0] != '.'; ++i) {
    auto view = parseStatLineView(lines[i], scratch);
    auto owned = parseStatLine(lines[i]);
    FUZZ_CHECK(view.has_value() == owned.has_value());
    const auto fields = reference::StatFields(util::TrimSpaceText(lines[i]));
    if (fields.size() < 6) {
      FUZZ_CHECK(!owned && owned.error().message ==
                               "insufficient parts: " + std::to_string(fields.size()) + " < 6");
    }
    if (!view) continue;
    FUZZ_CHECK(fields.size() == 6 && owned->objectType == fields[0] && owned->id == fields[1] &&
               owned->instance == fields[2] && owned->state == fields[3] &&
               owned->metric == fields[4]);
    FUZZ_CHECK(view->objectType.size() >= 4 && owned->objectType == view->objectType &&
               owned->id == view->id && owned->instance == view->instance &&
               owned->state == view->state && owned->metric == view->metric &&
               SameValue(owned->value, view->value));
    rows.push_back(
        {owned->objectType, owned->id, owned->instance, owned->state, owned->metric, owned->value});
  }
  return rows;
}

class CountingSink final : public prom::SampleSink {
 public:
  void Add(Result<prom::Sample> s) override {
    FUZZ_CHECK(s.has_value());  // label values are made valid UTF-8 first
    ++count;
  }
  size_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::Level::Warning);  // building the families logs the socket path
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool families = in.ConsumeIntegralInRange(0, 15) == 0;
  // A family's pick (the up family's takes nothing), or none: every row.
  const size_t pickAt = in.ConsumeIntegralInRange<size_t>(0, FamilyDefs().size());
  const int repeat = in.ConsumeIntegralInRange(1, 8);  // long answers past the 4 KiB buffer
  std::vector<size_t> cuts;
  const int nCuts = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < nCuts; ++i) cuts.push_back(in.ConsumeIntegral<uint16_t>());
  const bool stretch = in.ConsumeIntegralInRange(0, 15) == 15;
  const size_t stretchAt = stretch ? in.ConsumeIntegral<uint16_t>() : 0;
  std::string unit = in.ConsumeRemainingBytesAsString();
  if (stretch && !unit.empty()) {
    const size_t at = stretchAt % unit.size();
    unit.insert(at, (size_t{1} << 20) - 1, unit[at]);
  }
  std::string answer;
  for (int i = 0; i < (stretch ? 1 : repeat); ++i) answer += unit;

  std::vector<std::string> pieces;
  size_t from = 0;
  for (const size_t cut : cuts) {
    const size_t to = answer.empty() ? 0 : std::max(from, cut % (answer.size() + 1));
    pieces.push_back(answer.substr(from, to - from));
    from = to;
  }
  pieces.push_back(answer.substr(from));
  Peer& peer = ThePeer();
  peer.Script(pieces);

  std::optional<RowPick> pick;
  if (pickAt < FamilyDefs().size()) {
    pick = RowPick{FamilyDefs()[pickAt].prefix, FamilyDefs()[pickAt].metrics};
  }
  auto expected = Expected(answer);
  if (expected && pick) {
    std::erase_if(*expected, [&](const Row& r) { return !pick->Takes(r.objectType, r.metric); });
  }
  SyslogNGCollector core(
      std::make_shared<const BaseMetrics>(NewBaseMetrics("syslog_ng_fuzz", "Fuzz.", {"id"})),
      peer.path());
  std::vector<Row> rows;
  const Result<> r = core.collectStats(
      [&](const StatView& v) {
        rows.push_back({std::string(v.objectType), std::string(v.id), std::string(v.instance),
                        std::string(v.state), std::string(v.metric), v.value});
      },
      pick ? &*pick : nullptr);
  if (!expected) {
    FUZZ_CHECK(!r && r.error().message.starts_with("Error reading header"));
    return 0;
  }
  FUZZ_CHECK_SHOW(r.has_value(), r ? "" : r.error().message);
  FUZZ_CHECK(rows.size() == expected->size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& a = rows[i];
    const Row& b = (*expected)[i];
    FUZZ_CHECK(a.objectType == b.objectType && a.id == b.id && a.instance == b.instance &&
               a.state == b.state && a.metric == b.metric && SameValue(a.value, b.value));
  }

  if (families) {
    CountingSink sink;
    auto exporters = std::make_shared<ExporterRegistry>();
    for (auto& f : NewSyslogNGFamilies(peer.path())) {
      f->Collect(sink);
      exporters->Register(std::move(f));
    }
    FUZZ_CHECK(sink.count >= 1);  // syslog_ng_up at least
    // Gathered as a scrape does: the exporter registry is one collector.
    prom::Registry registry;
    FUZZ_CHECK(RegisterPrometheus(registry, exporters).has_value());
    const prom::GatherResult g = registry.Gather();
    FUZZ_CHECK(std::any_of(g.families.begin(), g.families.end(),
                           [](const prom::Family& f) { return f.name == "syslog_ng_up"; }));
  }
  return 0;
}
