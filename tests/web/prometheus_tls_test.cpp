// A real Prometheus (Debian's) scraping vantorel over TLS with basic
// authentication and over mutual TLS, and the shipped samples checked by
// promtool.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/support.hpp"
#include "web/web_fixture.hpp"

namespace vantorel::testing {
namespace {

using ::testing::HasSubstr;

struct Target {
  std::string health;
  std::string lastError;
};

// scrapePool -> health and last error, from /api/v1/targets.
std::map<std::string, Target> Targets(const std::string& json) {
  std::map<std::string, Target> out;
  static const std::regex one(
      R"re("scrapePool":"([^"]*)"[^{}]*?"lastError":"((?:[^"\\]|\\.)*)"[^{}]*?"health":"([a-z]+)")re");
  for (std::sregex_iterator it(json.begin(), json.end(), one), end; it != end; ++it) {
    out[(*it)[1]] = {(*it)[3], (*it)[2]};
  }
  return out;
}

TEST(PrometheusOverTls, ScrapesWithBasicAuthAndClientCertificates) {
  if (testing::Run({"prometheus", "--version"}).status != 0)
    GTEST_SKIP() << "prometheus is not installed";
  TempDir dir;
  TestCerts certs;
  ASSERT_EQ(MakeTestCerts(dir.path(), certs), "");
  const RunResult hash = testing::Run({"htpasswd", "-nbBC", "4", "dave", "dave123"});
  ASSERT_EQ(hash.status, 0);
  // htpasswd prints "dave:<hash>".
  const std::string userLine =
      "basic_auth_users:\n  dave: " + hash.out.substr(5, hash.out.find('\n') - 5) + "\n";
  const std::string tls = fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n",
                                      certs.serverCert, certs.serverKey);
  Vantorel basic(dir.Write("basic.yml", tls + userLine));
  Vantorel mtls(
      dir.Write("mtls.yml", tls + fmt::format("  client_auth_type: RequireAndVerifyClientCert\n"
                                              "  client_ca_file: {}\n",
                                              certs.caCert)));
  ASSERT_TRUE(basic.WaitListening()) << basic.process().Stderr();
  ASSERT_TRUE(mtls.WaitListening()) << mtls.process().Stderr();

  auto job = [](const std::string& name, int port, const std::string& tlsConfig,
                const std::string& auth) {
    return fmt::format(
        "  - job_name: {}\n    scheme: https\n    tls_config: {}\n{}"
        "    static_configs: [{{targets: ['127.0.0.1:{}']}}]\n",
        name, tlsConfig, auth, port);
  };
  const std::string ca = fmt::format("{{ca_file: {}}}", certs.caCert);
  const std::string config =
      "global: {scrape_interval: 1s, scrape_timeout: 1s}\nscrape_configs:\n" +
      job("basic", basic.port(), ca, "    basic_auth: {username: dave, password: dave123}\n") +
      job("wrong-password", basic.port(), ca,
          "    basic_auth: {username: dave, password: dave124}\n") +
      job("foreign-ca", basic.port(), fmt::format("{{ca_file: {}}}", certs.foreignCaCert),
          "    basic_auth: {username: dave, password: dave123}\n") +
      job("mtls", mtls.port(),
          fmt::format("{{ca_file: {}, cert_file: {}, key_file: {}}}", certs.caCert,
                      certs.clientCert, certs.clientKey),
          "") +
      job("mtls-no-cert", mtls.port(), ca, "") +
      job("mtls-foreign-cert", mtls.port(),
          fmt::format("{{ca_file: {}, cert_file: {}, key_file: {}}}", certs.caCert,
                      certs.foreignClientCert, certs.foreignClientKey),
          "");
  const std::string promConfig = dir.Write("prometheus.yml", config);
  const RunResult check = testing::Run({"promtool", "check", "config", promConfig});
  ASSERT_EQ(check.status, 0) << check.out << check.err;

  const int promPort = FreePort();
  Process prometheus(
      {"prometheus", "--config.file=" + promConfig, "--storage.tsdb.path=" + dir.File("tsdb"),
       fmt::format("--web.listen-address=127.0.0.1:{}", promPort), "--log.level=warn"});
  ASSERT_TRUE(WaitListening(prometheus, promPort)) << prometheus.Stderr();

  // Every pool settled: up, or down with an error.
  const std::vector<std::string> pools = {"basic", "wrong-password", "foreign-ca",
                                          "mtls",  "mtls-no-cert",   "mtls-foreign-cert"};
  std::map<std::string, Target> targets;
  std::string body;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    body = HttpRequest(promPort, "GET", "/api/v1/targets").body;
    targets = Targets(body);
    bool settled = targets.size() == pools.size();
    for (const auto& [pool, t] : targets) {
      settled = settled && (t.health == "up" || (t.health == "down" && !t.lastError.empty()));
    }
    if (settled && targets["basic"].health == "up" && targets["mtls"].health == "up") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  SCOPED_TRACE(body);
  EXPECT_EQ(targets["basic"].health, "up");
  EXPECT_EQ(targets["basic"].lastError, "");
  EXPECT_EQ(targets["mtls"].health, "up");
  EXPECT_EQ(targets["mtls"].lastError, "");
  EXPECT_EQ(targets["wrong-password"].health, "down");
  EXPECT_THAT(targets["wrong-password"].lastError, HasSubstr("401 Unauthorized"));
  EXPECT_EQ(targets["foreign-ca"].health, "down");
  EXPECT_THAT(targets["foreign-ca"].lastError, HasSubstr("x509"));
  EXPECT_EQ(targets["mtls-no-cert"].health, "down");
  EXPECT_EQ(targets["mtls-foreign-cert"].health, "down");
  for (const auto& [pool, t] : targets)
    std::cout << pool << ": " << t.health << " " << t.lastError << "\n";
}

// The web configuration sample the package ships: promtool (toolkit 0.8.2)
// takes it, and vantorel starts on it serving plain HTTP.
TEST(ShippedSamples, WebConfigPassesPromtoolAndServesPlainHttp) {
  const std::string sample = VANTOREL_SOURCE_DIR "/packaging/web-config.yml";
  const RunResult check = testing::Run({"promtool", "check", "web-config", sample});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out + check.err, HasSubstr("SUCCESS"));

  Vantorel v(sample);
  ASSERT_TRUE(v.WaitListening()) << v.process().Stderr();
  const HttpResponse r = HttpRequest(v.port(), "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("\nsyslog_ng_up 0\n"));
}

// The TLS job sample is a whole Prometheus configuration promtool accepts.
TEST(ShippedSamples, TlsJobPassesPromtool) {
  const RunResult check =
      testing::Run({"promtool", "check", "config",
                    VANTOREL_SOURCE_DIR "/deploy/prometheus/vantorel-tls-job.yml"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace vantorel::testing
