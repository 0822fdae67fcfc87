// A real Prometheus server scraping vantorel, which watches a real private
// syslog-ng: what Prometheus stores must be what syslog-ng-ctl reports,
// whichever exposition format Prometheus negotiates. The shipped alert
// rules and dashboard queries are evaluated against the same data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/syslog_ng_harness.hpp"
#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

// Sent as datagrams in SetUp, then expected as the processed count from both syslog-ng-ctl and
// Prometheus.
constexpr int kMessages = 7;

// Percent-encodes everything except letters, digits and "-_.~", since PromQL is full of braces,
// quotes and operators that may not stand bare in a query string.
std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would give a
  // negative index into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "{" is 0x7B, which gives hex[7] and hex[11], so "%7B".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reads one HTTP request from a listener the test owns and returns its
// Accept header: the way to learn what Prometheus itself asks exporters for.
class AcceptCapture {
 public:
  AcceptCapture() {
    // Close-on-exec keeps the listener out of the programs the test starts later.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0 from the initialiser, so the kernel picks a free one at bind; getsockname
    // then tells which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~AcceptCapture() { ::close(fd_); }
  int port() const { return port_; }

  // Waits up to timeoutMs for a connection and returns "" if none comes or if the request has no
  // Accept header. It closes the connection without an answer, so the capture job's scrape fails;
  // the queries below therefore name job="vantorel".
  std::string Next(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string req;
    char buf[4096];
    pollfd q{c, POLLIN, 0};
    // A request may arrive in pieces, so reading goes on to the blank line that ends the headers.
    // Each wait is limited to 5 seconds, and a closed connection ends the loop too.
    while (req.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 5000) == 1) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    std::smatch m;
    if (std::regex_search(req, m, std::regex("\r\n[Aa]ccept: ([^\r]*)\r\n"))) return m[1];
    return "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The parameter says whether Prometheus runs with its native-histograms feature, which makes it
// ask for protobuf first instead of being served text.
class PrometheusScrape : public ::testing::TestWithParam<bool> {
 protected:
  // Starts syslog-ng, the exporter and Prometheus in that order and waits for each, because each
  // one is configured with the socket or port of the one before.
  void SetUp() override {
    auto version = testing::Run({"prometheus", "--version"});
    if (version.status != 0) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps)";
    std::cerr << version.out.substr(0, version.out.find('\n')) << "\n";

    syslog_ = std::make_unique<SyslogNG>(dir_.path(),
                                         "options { " + SyslogNG::StatsLevelOption(1) +
                                             " };\n"
                                             "source s_app { unix-dgram(\"@DIR@/app.sock\"); };\n"
                                             "destination d_file { file(\"@DIR@/app.log\"); };\n"
                                             "log { source(s_app); destination(d_file); };\n");
    ASSERT_TRUE(syslog_->Start()) << syslog_->Output();
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(SendDatagram(dir_.File("app.sock"), "<13>Dec 17 10:00:00 host app: message " +
                                                          std::to_string(i) + "\n"));
    }
    // syslog-ng reads the datagrams in its own time. Waiting for the full count here gives the
    // tests a number that no longer changes.
    ASSERT_TRUE(Eventually([&] { return CtlProcessed() == std::to_string(kMessages); }))
        << syslog_->CtlStats().out;

    exporter_ = std::make_unique<RunningExporter>(
        ExporterOptions{.socketPath = syslog_->ctlPath(),
                        .yaml = "  max_size: \"10MB\"\n  max_age: \"168h\"\n",
                        .logLevel = "info"});
    ASSERT_TRUE(exporter_->ready());
    exporterPort_ = exporter_->port();

    promPort_ = FreePort();
    // Two jobs, both scraped every second: the exporter, and the listener that records the Accept
    // header. The alert rules are loaded from the source tree, so the shipped file itself is
    // tested.
    const std::string promCfg =
        dir_.Write("prometheus.yml",
                   "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                   "rule_files:\n  - " VANTOREL_SOURCE_DIR
                   "/deploy/prometheus/vantorel-alerts.yml\n"
                   "scrape_configs:\n"
                   "  - job_name: vantorel\n    scrape_timeout: 1s\n"
                   "    static_configs:\n      - targets: ['127.0.0.1:" +
                       std::to_string(exporterPort_) +
                       "']\n"
                       "  - job_name: capture\n    scrape_timeout: 1s\n"
                       "    static_configs:\n      - targets: ['127.0.0.1:" +
                       std::to_string(capture_.port()) + "']\n");
    std::vector<std::string> argv{
        "prometheus", "--config.file=" + promCfg, "--storage.tsdb.path=" + dir_.File("tsdb"),
        "--web.listen-address=127.0.0.1:" + std::to_string(promPort_), "--log.level=warn"};
    if (GetParam()) argv.push_back("--enable-feature=native-histograms");
    prometheus_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(
        Eventually([&] { return Http("/-/ready").status == 200; }, std::chrono::seconds(30)))
        << prometheus_->Stderr();
  }

  void TearDown() override {
    // Prometheus first, so it does not mark the exporter down mid-test.
    prometheus_.reset();
    // Also runs after a skip or a failure in SetUp, when some of these pointers are still null;
    // reset does nothing for those.
    exporter_.reset();
    syslog_.reset();
  }

  HttpResponse Http(const std::string& target) { return HttpRequest(promPort_, "GET", target); }

  // The value of an instant query with exactly one series, or "" when the
  // answer is not that.
  std::string QueryOne(const std::string& expr) {
    auto r = Http("/api/v1/query?query=" + UrlEncode(expr));
    std::smatch m;
    // The "]" straight after the first series is what demands exactly one, as a second would put a
    // comma there. The group holds the value as text. A label value with "}" in it would not
    // match.
    static const std::regex one(
        R"re("result":\[\{"metric":\{[^}]*\},"value":\[[0-9.]+,"([^"]*)"\]\}\])re");
    if (r.status == 200 && std::regex_search(r.body, m, one)) return m[1];
    return "";
  }

  // The processed count of the source s_app as syslog-ng-ctl prints it, or "" when there is no
  // such row. It stays text so that it can be compared directly with QueryOne's answer.
  std::string CtlProcessed() {
    for (const auto& row : syslog_->CtlRows()) {
      if (row.objectType.starts_with("src.") && row.id.starts_with("s_app") &&
          row.metric == "processed") {
        return row.value;
      }
    }
    return "";
  }

  // Declared first and so destroyed last, after the members that keep their files in it.
  TempDir dir_;
  // Already listening before SetUp runs, which needs its port for the configuration file.
  AcceptCapture capture_;
  std::unique_ptr<SyslogNG> syslog_;
  std::unique_ptr<RunningExporter> exporter_;
  std::unique_ptr<Process> prometheus_;
  int exporterPort_ = 0;
  int promPort_ = 0;
};

TEST_P(PrometheusScrape, StoresWhatSyslogNgReports) {
  // What this Prometheus asks for, and what vantorel answers to that request.
  const std::string accept = capture_.Next(15000);
  ASSERT_FALSE(accept.empty()) << "Prometheus never scraped the capture target";
  // Sends the captured header word for word, so the exporter negotiates the same format with the
  // test as with this Prometheus.
  auto direct = HttpRequest(exporterPort_, "GET", "/metrics", {"Accept: " + accept});
  ASSERT_EQ(direct.status, 200);
  if (GetParam()) {
    EXPECT_TRUE(accept.starts_with("application/vnd.google.protobuf")) << accept;
    EXPECT_NE(direct.Header("Content-Type").find("application/vnd.google.protobuf"),
              std::string::npos);
    EXPECT_NE(direct.Header("Content-Type").find("encoding=delimited"), std::string::npos);
  } else {
    EXPECT_TRUE(direct.Header("Content-Type").starts_with("text/plain; version=0.0.4"))
        << direct.Header("Content-Type");
  }

  // Nothing can be queried until a first scrape has been stored; until then QueryOne returns ""
  // and the wait goes on.
  ASSERT_TRUE(Eventually([&] { return QueryOne(R"(syslog_ng_up{job="vantorel"})") == "1"; },
                         std::chrono::seconds(30)))
      << Http("/api/v1/targets").body;
  // Asked again instead of reusing the constant, which shows that scraping has not altered the
  // count.
  const std::string expected = CtlProcessed();
  ASSERT_EQ(expected, std::to_string(kMessages));
  EXPECT_EQ(QueryOne(R"(syslog_ng_source_messages_processed_total{job="vantorel",id=~"s_app.*"})"),
            expected);
  EXPECT_EQ(QueryOne(R"(up{job="vantorel"})"), "1");
  // The exporter's answer carried the gauge type through to Prometheus.
  auto meta = Http("/api/v1/metadata?metric=syslog_ng_source_messages_processed_total");
  // The type is gauge although the name ends in "_total", so Prometheus has it from the exporter
  // and not from the name.
  EXPECT_NE(meta.body.find(R"("type":"gauge")"), std::string::npos) << meta.body;
}

TEST_P(PrometheusScrape, ShippedRulesAndDashboardQueriesEvaluate) {
  // rate() needs two samples in its window.
  ASSERT_TRUE(Eventually(
      [&] {
        // Before the first sample QueryOne returns "", which atoi turns into 0, so the wait simply
        // continues.
        return std::atoi(
                   QueryOne(R"(count_over_time(syslog_ng_up{job="vantorel"}[1m]))").c_str()) >= 3;
      },
      std::chrono::seconds(30)));
  // Every alert rule has been evaluated against live series without error.
  ASSERT_TRUE(Eventually(
      [&] {
        auto rules = Http("/api/v1/rules").body;
        // "unknown" marks a rule not yet evaluated. At least one must be "ok" and none "unknown";
        // rules in error are looked for separately below, with the full answer in the failure
        // message.
        return rules.find(R"("health":"ok")") != std::string::npos &&
               rules.find(R"("health":"unknown")") == std::string::npos;
      },
      std::chrono::seconds(15)))
      << Http("/api/v1/rules").body;
  const std::string rules = Http("/api/v1/rules").body;
  // The closing quote is left out on purpose of the match: any health value that begins with "err"
  // counts.
  EXPECT_EQ(rules.find(R"("health":"err)"), std::string::npos) << rules;
  // Nothing is wrong with this syslog-ng, so no alert is pending or firing.
  EXPECT_EQ(Http("/api/v1/alerts").body.find(R"("alertname")"), std::string::npos)
      << Http("/api/v1/alerts").body;

  // Each dashboard query, with its variables filled in as Grafana would,
  // is valid PromQL that finds series here (stored and memory may be 0 but
  // are present).
  const std::string dash = ReadFile(VANTOREL_SOURCE_DIR "/deploy/grafana/vantorel.json");
  // Takes the body of each JSON string after "expr", stepping over escaped quotes inside it.
  static const std::regex exprRe(R"re("expr": "((?:[^"\\]|\\.)*)")re");
  int queries = 0;
  for (std::sregex_iterator it(dash.begin(), dash.end(), exprRe), end; it != end; ++it) {
    // Drops the backslash of each JSON escape: up{job=\"x\"} becomes up{job="x"}.
    std::string expr = std::regex_replace((*it)[1].str(), std::regex(R"(\\(.))"), "$1");
    expr = std::regex_replace(expr, std::regex(R"(\$job)"), "vantorel");
    expr = std::regex_replace(expr, std::regex(R"(\$instance)"), ".*");
    expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
    auto r = Http("/api/v1/query?query=" + UrlEncode(expr));
    EXPECT_EQ(r.status, 200) << expr << "\n" << r.body;
    // A valid query that finds nothing also answers 200, with an empty result; a "metric" object
    // appears only when there is a series.
    EXPECT_NE(r.body.find(R"("metric":{)"), std::string::npos) << expr << "\n" << r.body;
    ++queries;
  }
  // Guards against a pattern that matches nothing and a loop that checks nothing. The number has
  // to follow when a query is added to the dashboard or removed.
  EXPECT_EQ(queries, 8);
}

INSTANTIATE_TEST_SUITE_P(Formats, PrometheusScrape, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "NativeHistograms" : "Default"; });

}  // namespace
}  // namespace vantorel::testing
