// The built exporter against a real private syslog-ng: what `syslog-ng-ctl
// stats` reports for sources and destinations is what /metrics publishes;
// syslog_ng_up follows the daemon going away and coming back. A scripted
// peer covers the scrape-level outcomes a real daemon cannot be made to
// produce.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "collector/fake_peer.hpp"
#include "integration/syslog_ng_harness.hpp"
#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

HttpResponse Scrape(const RunningExporter& exporter) {
  return HttpRequest(exporter.port(), "GET", "/metrics");
}

// "name{k="v",...}" -> value, for every sample line of a text exposition.
using Samples = std::map<std::string, double>;

std::string SampleKey(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string key = name;
  if (labels.empty()) return key;
  key += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) key += ',';
    first = false;
    key += k + "=\"" + v + "\"";
  }
  return key + '}';
}

Samples ParseExposition(const std::string& body, std::map<std::string, std::string>* types) {
  Samples out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# TYPE ", 0) == 0 && types) {
      size_t sp = line.find(' ', 7);
      (*types)[line.substr(7, sp - 7)] = line.substr(sp + 1);
    }
    if (line.empty() || line[0] == '#') continue;
    // Label values here never hold escapes: unescape only what is needed
    // to rebuild the key.
    std::map<std::string, std::string> labels;
    size_t brace = line.find('{');
    size_t sp;
    std::string name;
    if (brace != std::string::npos) {
      name = line.substr(0, brace);
      size_t p = brace + 1;
      while (line[p] != '}') {
        size_t eq = line.find('=', p);
        std::string k = line.substr(p, eq - p);
        std::string v;
        size_t q = eq + 2;
        for (; line[q] != '"'; ++q) {
          if (line[q] == '\\') ++q;
          v += line[q];
        }
        labels[k] = v;
        p = q + 1;
        if (line[p] == ',') ++p;
      }
      sp = line.find(' ', p);
    } else {
      sp = line.find(' ');
      name = line.substr(0, sp);
    }
    out[SampleKey(name, labels)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return out;
}

// What the families must publish for these rows, worked out from the table
// of families independently of the exporter's code.
Samples Expected(const std::vector<CtlRow>& rows) {
  struct Rule {
    std::string prefix, metric, family, owner;
  };
  const std::vector<Rule> rules = {
      {"src.", "processed", "syslog_ng_source_messages_processed_total", "source"},
      {"dst.", "processed", "syslog_ng_destination_messages_processed_total", "destination"},
      {"dst.", "dropped", "syslog_ng_destination_messages_dropped_total", "destination"},
      {"dst.", "stored", "syslog_ng_destination_messages_stored_total", "destination"},
      {"dst.", "queued", "syslog_ng_destination_messages_stored_total", "destination"},
      {"dst.", "written", "syslog_ng_destination_messages_written_total", "destination"},
      {"dst.", "memory_usage", "syslog_ng_destination_bytes_stored_total", "destination"},
  };
  Samples out;
  for (const auto& r : rows) {
    for (const auto& rule : rules) {
      if (r.objectType.compare(0, 4, rule.prefix) != 0 || r.metric != rule.metric) continue;
      out[SampleKey(rule.family,
                    {{"type", r.objectType}, {"id", r.id}, {rule.owner, r.instance}})] =
          std::strtod(r.value.c_str(), nullptr);
    }
  }
  return out;
}

Samples WithoutUp(Samples s) {
  s.erase("syslog_ng_up");
  return s;
}

class RealSyslogNG : public ::testing::Test {
 protected:
  void SetUp() override {
    sng_ = std::make_unique<SyslogNG>(dir_.path(), "options { " + SyslogNG::StatsLevelOption(1) +
                                                       " };\n"
                                                       R"(
source s_dgram { unix-dgram("@DIR@/in.sock"); };
source s_stream { unix-stream("@DIR@/in-stream.sock"); };
destination d_all { file("@DIR@/all.log"); };
destination d_copy { file("@DIR@/copy.log"); };
log { source(s_dgram); source(s_stream); destination(d_all); destination(d_copy); };
)");
    ASSERT_TRUE(sng_->Start()) << sng_->Output();
  }

  TempDir dir_;
  std::unique_ptr<SyslogNG> sng_;
};

TEST_F(RealSyslogNG, ScrapeMatchesSyslogNGCtlAndFollowsTheDaemon) {
  const int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(
        SendDatagram(dir_.File("in.sock"), "<13>vantorel test message " + std::to_string(i)));
  }
  // Wait until both file destinations have written every message, so the
  // counters hold still while we compare.
  ASSERT_TRUE(Eventually([&] {
    int done = 0;
    for (const auto& r : sng_->CtlRows()) {
      if (r.objectType == "dst.file" && r.metric == "written" &&
          r.value == std::to_string(kMessages)) {
        ++done;
      }
    }
    return done == 2;
  })) << sng_->CtlStats().out;

  RunningExporter exporter({.socketPath = sng_->ctlPath()});
  ASSERT_TRUE(exporter.ready()) << exporter.Diagnostics();

  auto before = sng_->CtlRows();
  auto resp = Scrape(exporter);
  auto after = sng_->CtlRows();
  ASSERT_EQ(resp.status, 200) << resp.body;
  std::map<std::string, std::string> types;
  Samples got = ParseExposition(resp.body, &types);
  Samples want = Expected(after);
  ASSERT_EQ(Expected(before), want) << "syslog-ng's counters moved during the scrape";

  // Sanity of the fixture: both sources and both destinations are there.
  EXPECT_EQ(want.count(SampleKey(
                "syslog_ng_destination_messages_written_total",
                {{"type", "dst.file"}, {"id", "d_all#0"}, {"destination", dir_.File("all.log")}})),
            1u);
  EXPECT_GE(want.size(), 10u);

  EXPECT_EQ(WithoutUp(got), want) << resp.body;
  EXPECT_EQ(got["syslog_ng_up"], 1);
  for (const auto& [family, type] : types) EXPECT_EQ(type, "gauge") << family;

  // The daemon goes away: only the up gauge, reading 0.
  sng_->Stop();
  resp = Scrape(exporter);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(ParseExposition(resp.body, nullptr), (Samples{{"syslog_ng_up", 0}})) << resp.body;

  // And comes back.
  ASSERT_TRUE(sng_->Start()) << sng_->Output();
  resp = Scrape(exporter);
  ASSERT_EQ(resp.status, 200) << resp.body;
  got = ParseExposition(resp.body, nullptr);
  EXPECT_EQ(got["syslog_ng_up"], 1);
  EXPECT_EQ(WithoutUp(got), Expected(sng_->CtlRows()));
}

// Rows picked by some family; the test's own reading of the ctl rows.
size_t RowsOf(const std::vector<CtlRow>& rows, const std::string& id) {
  size_t n = 0;
  for (const auto& r : rows) n += r.id == id;
  return n;
}

// The configuration of the test below: sources and destinations of most
// kinds, names that syslog-ng quotes in its listing (";", a double quote, a
// backslash before the closing quote), forwarding over unix-stream and TCP
// back into the daemon, and a TCP destination with a disk-buffer whose
// port nobody listens on. The forwarding destinations may start before
// the sources they feed listen, hence their short reopen time. withAppLog
// false drops the d_app destination.
std::string DriversConfig(int tcpPort, int deadPort, bool withAppLog) {
  const std::string port = std::to_string(tcpPort);
  return "options { " + SyslogNG::StatsLevelOption(3) + " };\n" +
         R"(
source s_dgram { unix-dgram("@DIR@/in;dgram.sock"); };
source s_stream { unix-stream("@DIR@/in-stream.sock"); };
source s_tcp { network(ip("127.0.0.1") port()" +
         port + R"() transport(tcp)); };
source s_file { file("@DIR@/input.log" follow-freq(1)); };
)" + (withAppLog ? R"(destination d_app { file("@DIR@/app;old.log"); };)" : "") +
         R"(
destination "d\"q" { file("@DIR@/q\"uo;te.log"); };
destination d_bs { file("@DIR@/x;y\\"); };
destination d_unix { unix-stream("@DIR@/in-stream.sock" time-reopen(1)); };
destination d_tcp { network("127.0.0.1" port()" +
         port + R"() transport(tcp) time-reopen(1)); };
destination d_dead { network("127.0.0.1" port()" +
         std::to_string(deadPort) +
         R"() transport(tcp) time-reopen(60)
  disk-buffer(reliable(no) disk-buf-size(1048576) mem-buf-length(100) dir("@DIR@"))); };
destination d_sink { file("@DIR@/sink.log"); };
log { source(s_dgram); )" +
         (withAppLog ? "destination(d_app); " : "") +
         R"(destination("d\"q"); destination(d_bs);
      destination(d_unix); destination(d_tcp); destination(d_dead); };
log { source(s_stream); source(s_tcp); source(s_file); destination(d_sink); };
)";
}

// Scrapes until syslog-ng's counters hold still across one scrape, then
// compares: every row a family takes is a sample with its value and labels,
// nothing else is, and syslog_ng_up reads 1.
void ExpectScrapeMatchesCtl(const RunningExporter& exporter, const SyslogNG& sng) {
  for (int attempt = 0;; ++attempt) {
    auto before = sng.CtlRows();
    auto resp = Scrape(exporter);
    auto after = sng.CtlRows();
    ASSERT_EQ(resp.status, 200) << resp.body;
    if (Expected(before) != Expected(after)) {
      ASSERT_LT(attempt, 20) << "syslog-ng's counters keep moving";
      std::this_thread::sleep_for(200ms);
      continue;
    }
    Samples got = ParseExposition(resp.body, nullptr);
    EXPECT_EQ(got["syslog_ng_up"], 1) << resp.body;
    EXPECT_EQ(WithoutUp(got), Expected(after)) << resp.body;
    return;
  }
}

TEST(RealSyslogNGDrivers, EveryTakenRowIsASampleAndAReloadKeepsTheScrapeUp) {
  TempDir dir;
  const int tcpPort = FreePort();
  const int deadPort = FreePort();
  SyslogNG sng(dir.path(), DriversConfig(tcpPort, deadPort, true));
  ASSERT_TRUE(sng.Start()) << sng.Output();
  ASSERT_TRUE(WaitForPort(tcpPort)) << sng.Output();

  const int kMessages = 4;
  for (int i = 0; i < kMessages; ++i) {
    // Program names, and so level 3's src.program instances, that syslog-ng
    // quotes.
    ASSERT_TRUE(SendDatagram(
        dir.File("in;dgram.sock"),
        std::string(i % 2 ? "<13>my;prog" : "<13>a\"b") + "[1]: message " + std::to_string(i)));
  }
  WriteFile(dir.File("input.log"), "line one\nline two\n");
  // Every forwarded message and both file lines reach d_sink; the dead
  // port's destination holds its messages.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : sng.CtlRows()) {
          if (r.id == "d_sink#0" && r.metric == "written") {
            return r.value == std::to_string(2 * kMessages + 2);
          }
        }
        return false;
      },
      20s))
      << sng.CtlStats().out;

  const auto rows = sng.CtlRows();
  const Samples want = Expected(rows);
  // The fixture is what it claims: every destination kind, the quoted
  // names with all their metrics, the sources.
  for (const auto& [type, id, instance] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"dst.file", "d_app#0", dir.File("app;old.log")},
           {"dst.file", "d\"q#0", dir.File("q\"uo;te.log")},
           {"dst.file", "d_bs#0", dir.File("x;y\\\\")},
           {"dst.network", "d_dead#0", "tcp,127.0.0.1:" + std::to_string(deadPort)},
       }) {
    SCOPED_TRACE(id);
    EXPECT_EQ(want.count(SampleKey("syslog_ng_destination_messages_processed_total",
                                   {{"type", type}, {"id", id}, {"destination", instance}})),
              1u);
    EXPECT_EQ(want.count(SampleKey("syslog_ng_destination_bytes_stored_total",
                                   {{"type", type}, {"id", id}, {"destination", instance}})),
              1u);
  }
  EXPECT_EQ(want.at(SampleKey("syslog_ng_source_messages_processed_total",
                              {{"type", "src.unix-dgram"},
                               {"id", "s_dgram#0"},
                               {"source", dir.File("in;dgram.sock")}})),
            kMessages);
  EXPECT_EQ(want.count(SampleKey("syslog_ng_source_messages_processed_total",
                                 {{"type", "src.program"}, {"id", ""}, {"source", "my;prog"}})),
            1u);
  EXPECT_EQ(want.count(SampleKey("syslog_ng_source_messages_processed_total",
                                 {{"type", "src.program"}, {"id", ""}, {"source", "a\"b"}})),
            1u);
  for (const std::string id : {"d_unix#0", "d_tcp#0", "s_stream#0", "s_tcp#0", "s_file#0"}) {
    EXPECT_GE(RowsOf(rows, id), 1u) << id;
  }

  RunningExporter exporter({.socketPath = sng.ctlPath()});
  ASSERT_TRUE(exporter.ready()) << exporter.Diagnostics();
  ExpectScrapeMatchesCtl(exporter, sng);

  // A reload that removes d_app: syslog-ng orphans some of its rows (the
  // file writer's own counters stay active), and the scrape still answers.
  ASSERT_TRUE(sng.Reload(DriversConfig(tcpPort, deadPort, false))) << sng.Output();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : sng.CtlRows()) {
      if (r.id == "d_app#0" && r.state == "o") return true;
    }
    return false;
  })) << sng.CtlStats().out;
  ExpectScrapeMatchesCtl(exporter, sng);
}

// Outcomes of a whole scrape that need rows a real daemon does not send.
TEST(ScriptedPeerScrape, DuplicateRowsFailTheScrapeAndBadUtf8IsRepaired) {
  struct Case {
    std::string name;
    std::string rows;
    int status;
    std::string bodyHas;
  } cases[] = {
      // Two rows that differ only in their state.
      {"duplicate_state", "dst.file;d#0;/out;a;written;1\ndst.file;d#0;/out;o;written;2\n", 500,
       "was collected before with the same name and label values"},
      // A destination with both a stored and a queued row.
      {"stored_and_queued", "dst.file;d#0;/out;a;stored;1\ndst.file;d#0;/out;a;queued;2\n", 500,
       "syslog_ng_destination_messages_stored_total"},
      {"invalid_utf8", "src.file;s\xff#0;/in;a;processed;4\n", 200,
       "syslog_ng_source_messages_processed_total{id=\"s\xEF\xBF\xBD#0\",source=\"/in\","
       "type=\"src.file\"} 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(SyslogNGLikeScript(c.rows));
    RunningExporter exporter({.socketPath = peer.path()});
    ASSERT_TRUE(exporter.ready()) << exporter.Diagnostics();
    auto resp = Scrape(exporter);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    EXPECT_NE(resp.body.find(c.bodyHas), std::string::npos) << resp.body;
    if (c.status == 500) {
      EXPECT_EQ(resp.body.find("syslog_ng_up"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vantorel::testing
