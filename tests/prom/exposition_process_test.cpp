// The metrics endpoint of the running binary, fed by a scripted control
// socket, checked with Prometheus' own parser (promtool) and the generated
// protobuf classes.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "collector/fake_peer.hpp"
#include "prom/metrics.pb.h"
#include "support/gunzip.hpp"
#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::prom {
namespace {

using vantorel::testing::FakePeer;
using vantorel::testing::Gunzip;
using vantorel::testing::HttpRequest;
using vantorel::testing::PeerConn;
using vantorel::testing::RunningExporter;

// Answers every query with the header, the rows and the end line, whatever
// the request's exact words.
FakePeer::Script Listing(std::string rows) {
  // The rows are moved into the returned function, which outlives this call and sends the same
  // listing each time it runs. Tests that compare two scrapes depend on that.
  return [rows = std::move(rows)](PeerConn& c) {
    c.ReadRequest();
    c.Send(std::string(vantorel::testing::kStatsHeader) + rows + ".\n");
    // Leaves it to the exporter to close the connection, after it has seen the end line.
    c.WaitForClose();
  };
}

// promtool's verdict on an exposition: the published gauges keep their
// "_total" names, so the one lint allowed is that; anything else fails.
void ExpectPromtoolAccepts(const vantorel::testing::TempDir& dir, const std::string& body) {
  // promtool reads the exposition from standard input, so a shell is needed for the redirection.
  // The path stands in single quotes and must not contain one itself.
  const std::string file = dir.Write("exposition.txt", body);
  auto r = vantorel::testing::Run({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"});
  // Both streams are searched, so a complaint is found whichever one promtool uses.
  std::istringstream lines(r.err + r.out);
  std::string line;
  int lints = 0;
  while (std::getline(lines, line)) {
    const bool suffixLint =
        line.ends_with("_total non-counter metrics should not have \"_total\" suffix");
    EXPECT_TRUE(suffixLint) << "promtool: " << line;
    lints += suffixLint;
  }
  // promtool exits with 3 when it has lints to report and with 0 when it has none. Tying the
  // status to the lints counted also catches a failure that printed nothing.
  EXPECT_EQ(r.status, lints > 0 ? 3 : 0) << r.err;
}

// Rows for every family, with label values that need escaping.
std::string LargeListing(int n) {
  std::string rows;
  // "new\\nline" holds a backslash and the letter n, since a real line feed would end the row. A
  // semicolon is left out as well, because it separates the fields.
  const char* odd[] = {"plain",       "quote\"d", "back\\slash", "new\\nline",
                       "caf\xc3\xa9", "",         "{braces}=,",  "tab\there"};
  for (int i = 0; i < n; ++i) {
    // The odd texts repeat every 8 rows; the number at the end keeps the instances distinct. Two
    // rows with the same labels would turn the whole scrape into an error page.
    const std::string inst = fmt::format("/var/log/{}-{}", odd[i % 8], i);
    rows += fmt::format("src.file;s_in#{};{};a;processed;{}\n", i, inst, i * 1000003ull);
    for (const char* m : {"processed", "dropped", "queued", "written", "memory_usage"}) {
      // The largest 64-bit number less i. Doubles just below 2^64 are 2048 apart, so for i up to
      // 599 the nearest one is 2^64 itself, and the test below finds it as 1.8446744073709552e+19.
      rows +=
          fmt::format("dst.file;d_out#{};{};a;{};{}\n", i, inst, m, 18446744073709551615ull - i);
    }
    rows += fmt::format("center;;{};a;processed;{}\n", i, i);  // neither source nor destination
  }
  return rows;
}

TEST(ExpositionProcess, PromtoolAcceptsALargeScrapeInEveryCoding) {
  constexpr int kRows = 600;
  FakePeer peer(Listing(LargeListing(kRows)));
  // The peer is declared first because the exporter needs its socket path; it is also destroyed
  // last, after the exporter that talks to it.
  RunningExporter exporter({.socketPath = peer.path()});

  auto text = HttpRequest(exporter.port(), "GET", "/metrics");
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_FALSE(text.HasHeader("Content-Encoding"));
  // The leading line feed ties the match to the start of a line, so the HELP and TYPE lines cannot
  // satisfy it.
  EXPECT_NE(text.body.find("\nsyslog_ng_up 1\n"), std::string::npos);
  EXPECT_NE(text.body.find("# TYPE syslog_ng_destination_bytes_stored_total gauge\n"),
            std::string::npos);
  // Row 1 has the instance /var/log/quote"d-1, whose quote must arrive escaped.
  EXPECT_NE(text.body.find("source=\"/var/log/quote\\\"d-1\""), std::string::npos);
  EXPECT_NE(text.body.find("} 1.8446744073709552e+19\n"), std::string::npos);
  ExpectPromtoolAccepts(exporter.dir(), text.body);

  auto zipped = HttpRequest(exporter.port(), "GET", "/metrics?x=1", {"Accept-Encoding: gzip"});
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  // The two bodies come from separate scrapes. They can be equal because the peer repeats its
  // listing and the families hold nothing that changes with time. The added query string must make
  // no difference either.
  EXPECT_EQ(Gunzip(zipped.body), text.body);

  // Protobuf has the higher weight, 0.7 against 0.3 for text, so it must be chosen although text
  // is accepted too.
  auto proto = HttpRequest(exporter.port(), "GET", "/metrics",
                           {"Accept: application/vnd.google.protobuf;proto=io.prometheus.client."
                            "MetricFamily;encoding=delimited;q=0.7,text/plain;q=0.3"});
  ASSERT_EQ(proto.status, 200);
  EXPECT_EQ(proto.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(proto.body.data()),
                                            static_cast<int>(proto.body.size()));
  std::vector<std::string> names;
  int samples = 0;
  uint32_t size;
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily mf;
    ASSERT_TRUE(mf.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    EXPECT_EQ(mf.type(), io::prometheus::client::GAUGE);
    names.push_back(mf.name());
    samples += mf.metric_size();
  }
  // The comparison includes the order: families arrive sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"syslog_ng_destination_bytes_stored_total",
                                             "syslog_ng_destination_messages_dropped_total",
                                             "syslog_ng_destination_messages_processed_total",
                                             "syslog_ng_destination_messages_stored_total",
                                             "syslog_ng_destination_messages_written_total",
                                             "syslog_ng_source_messages_processed_total",
                                             "syslog_ng_up"}));
  // Each of the 600 rounds gives one source and five destination samples, while its center row
  // gives none. With syslog_ng_up that makes 3601.
  EXPECT_EQ(samples, 6 * kRows + 1);
}

// A binary built elsewhere (another architecture, run under an emulator)
// answers every coding with the very bytes this tree's build gives.
TEST(ExpositionProcess, EveryCodingHasTheBytesOfThisTreesBuild) {
  if (vantorel::testing::BinaryPath() == vantorel::testing::BuiltBinaryPath()) {
    GTEST_SKIP() << "no other build under test (VANTOREL_BINARY)";
  }
  FakePeer peer(Listing(LargeListing(50)));
  RunningExporter other({.socketPath = peer.path()});
  // Both exporters ask the same peer, so a difference in the answers comes from the binaries and
  // not from the rows.
  RunningExporter built(
      {.socketPath = peer.path(), .binary = vantorel::testing::BuiltBinaryPath()});
  const std::vector<std::vector<std::string>> codings = {
      {},
      {"Accept-Encoding: gzip"},
      {"Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited"},
      {"Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       "Accept-Encoding: gzip"},
  };
  for (const auto& headers : codings) {
    const std::string what = headers.empty() ? "text" : headers.back();
    auto a = HttpRequest(other.port(), "GET", "/metrics", headers);
    auto b = HttpRequest(built.port(), "GET", "/metrics", headers);
    ASSERT_EQ(a.status, 200) << what;
    EXPECT_EQ(a.Header("Content-Type"), b.Header("Content-Type")) << what;
    EXPECT_EQ(a.Header("Content-Encoding"), b.Header("Content-Encoding")) << what;
    // Keeps two equal but nearly empty bodies from passing as a match.
    EXPECT_GT(a.body.size(), 1000u) << what;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not two binary
    // bodies. For gzip this also demands the same compressed bytes, not just the same content.
    EXPECT_TRUE(a.body == b.body) << what << ": " << a.body.size() << " vs " << b.body.size()
                                  << " bytes";
  }
}

TEST(ExpositionProcess, DuplicateRowsAnswerTheErrorPage) {
  // The last two rows differ in their fourth field (a and o), which does not become a label, so
  // both give the same metric with id "d" and destination "i". The page names the later sample,
  // the one with value 5.
  FakePeer peer(
      Listing("src.file;s_in#0;/in;a;processed;1\n"
              "dst.file;d;i;a;written;3\n"
              "dst.file;d;i;o;written;5\n"));
  RunningExporter exporter({.socketPath = peer.path()});
  auto r = HttpRequest(exporter.port(), "GET", "/metrics", {"Accept-Encoding: gzip"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // The error page goes out uncompressed although the request accepts gzip.
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"syslog_ng_destination_messages_written_total\" { "
            "label:<name:\"destination\" value:\"i\" > label:<name:\"id\" value:\"d\" > "
            "label:<name:\"type\" value:\"dst.file\" > gauge:<value:5 > } was collected before "
            "with the same name and label values\n");
}

TEST(ExpositionProcess, StalledScrapesDoNotHoldUpOtherRequests) {
  // A syslog-ng that never answers: each query runs into its deadline.
  FakePeer peer([](PeerConn& c) {
    // Takes the request and then holds the connection without sending a byte.
    c.ReadRequest();
    c.WaitForClose(10000);
  });
  RunningExporter exporter({.socketPath = peer.path()});
  // More stalled scrapes than the server has I/O threads (one per two cores),
  // so they would hold every I/O thread if they gathered there. Each family
  // lets one query at a time in, so every extra scrape costs a second.
  const unsigned scrapes = std::min(8u, std::max(1u, std::thread::hardware_concurrency()) + 1);
  std::vector<std::future<vantorel::testing::HttpResponse>> pending;
  // With 4 cores this starts 5 scrapes, with 16 it stops at 8. hardware_concurrency may return 0
  // when the number is unknown, which gives 2.
  for (unsigned i = 0; i < scrapes; ++i) {
    // launch::async puts each request on its own thread at once. A deferred one would not start
    // before get(), and wait_for below would report deferred instead of timeout.
    pending.push_back(std::async(std::launch::async,
                                 [&] { return HttpRequest(exporter.port(), "GET", "/metrics"); }));
  }
  while (peer.connections() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto health = HttpRequest(exporter.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  // Still waiting after the health answer arrived: this proves that /healthz was served during the
  // stall and not once it was over.
  for (auto& p : pending) {
    EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // A query that runs out of time is not an HTTP error: the scrape answers 200 with syslog_ng_up
  // at 0 and no other family.
  for (auto& p : pending) {
    auto r = p.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "# HELP syslog_ng_up Reads 1 if the syslog-ng server could be reached, else "
              "0.\n# TYPE syslog_ng_up gauge\nsyslog_ng_up 0\n");
  }
}

TEST(ExpositionProcess, PromtoolCheckIsLive) {
  // Guards the check above: a broken exposition must not pass.
  vantorel::testing::TempDir dir;
  // A backslash before q is no valid escape in a label value, so promtool cannot parse the line.
  const std::string file = dir.Write("bad.txt", "m{l=\"\\q\"} 1\n");
  auto r = vantorel::testing::Run({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"});
  // A parse failure exits with 1, which ExpectPromtoolAccepts never takes as a pass: it expects 0
  // or 3. Both run the same command, so a change to one belongs in the other.
  EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
}  // namespace vantorel::prom
