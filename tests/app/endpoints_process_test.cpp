// The health endpoint, landing page, favicon and rate limiting, reached
// through the running binary.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantorel::testing::HttpRaw;
using vantorel::testing::HttpRequest;
using vantorel::testing::HttpResponse;
using vantorel::testing::ReadFile;
using vantorel::testing::RunningExporter;

// An array rather than a pointer, because the HEAD check takes the expected length from sizeof.
// That count includes the terminating NUL, hence the minus one there; the closing newline is part
// of the body and is counted.
const char kHealthBody[] = "{\"status\":\"ok\",\"message\":\"vantorel is running normally.\"}\n";

// A HEAD request read as if a body could follow, so a body sent by
// mistake would show up.
HttpResponse Head(int port, const std::string& target) {
  // Connection: close asks the server to end the connection after this one reply.
  return HttpRaw(port,
                 "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                 /*head=*/false);
}

// The EXPECT checks let one call report every wrong part of the reply. The text in what tells
// which request failed, since many requests share this helper.
void ExpectNotFound(const HttpResponse& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.body, "404 page not found\n") << what;
}

// One process serves the tests that do not change its options.
class EndpointsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The process start is paid for a single time, so
  // tests using this fixture must not depend on a fresh process.
  static void SetUpTestSuite() { exporter_ = new RunningExporter({.logLevel = "debug"}); }
  static void TearDownTestSuite() {
    delete exporter_;
    exporter_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so a process that did not start
  // gives one clear failure per test instead of a series of failed requests.
  void SetUp() override { ASSERT_TRUE(exporter_->ready()); }
  static int port() { return exporter_->port(); }
  // Static because GoogleTest builds a new fixture object for each test, while the process has to
  // outlive them all.
  static RunningExporter* exporter_;
};
RunningExporter* EndpointsTest::exporter_ = nullptr;

// Six methods times two targets give twelve requests, all expecting the same bytes. The second
// target carries raw angle brackets in its query, which must neither change the route nor show up
// in the reply.
TEST_F(EndpointsTest, HealthzAnswersEveryMethodAndIgnoresTheQuery) {
  // The socket path leads nowhere: health is about the exporter, not syslog-ng.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    for (const char* target : {"/healthz", "/healthz?check=1&x=<y>"}) {
      auto r = HttpRequest(port(), method, target);
      EXPECT_EQ(r.status, 200) << method << " " << target;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << method << " " << target;
      EXPECT_EQ(r.body, kHealthBody) << method << " " << target;
    }
  }
  // HEAD must announce the length that GET would send and yet carry no body.
  auto head = Head(port(), "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(sizeof kHealthBody - 1));
  EXPECT_EQ(head.body, "");
}

// The GET reply is kept in page and serves as the reference: other methods must return the same
// bytes, and HEAD must announce exactly that size.
TEST_F(EndpointsTest, LandingPageAtTheRootOnly) {
  auto page = HttpRequest(port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(page.body, StartsWith("\n<!DOCTYPE html>"));
  EXPECT_THAT(page.body, HasSubstr("<title>vantorel</title>"));
  EXPECT_THAT(page.body, HasSubstr("<a href=\"/metrics\">Metrics</a>"));
  EXPECT_THAT(page.body, HasSubstr("<a href=\"/healthz\">Health Check</a>"));
  EXPECT_THAT(page.body, HasSubstr("<p class=\"version\">Version: 1.0.0</p>"));

  for (const char* method : {"POST", "DELETE"}) {
    auto r = HttpRequest(port(), method, "/?utm=1");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, page.body) << method;
  }
  auto head = Head(port(), "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(head.body, "");

  // Near misses of real routes. A trailing slash is neither dropped nor redirected, so /healthz/
  // is a 404 although /healthz exists, and a query does not rescue an unknown path.
  for (const char* target : {"/index.html", "/healthz/", "/favicon.ico/", "/metrics/", "/x?y=1"}) {
    ExpectNotFound(HttpRequest(port(), "GET", target), target);
  }
  ExpectNotFound(HttpRequest(port(), "POST", "/healthz/"), "POST /healthz/");
}

TEST_F(EndpointsTest, FaviconIsTheCommittedIconForEveryMethod) {
  const std::string icon = ReadFile(std::string(VANTOREL_SOURCE_DIR) + "/assets/favicon.ico");
  // Fatal, so that a missing or wrong file on disk stops the test before anything is compared with
  // it.
  ASSERT_EQ(icon.size(), 4286u);
  for (const char* method : {"GET", "POST", "PUT"}) {
    for (const char* target : {"/favicon.ico", "/favicon.ico?v=2"}) {
      auto r = HttpRequest(port(), method, target);
      EXPECT_EQ(r.status, 200) << method << " " << target;
      EXPECT_EQ(r.Header("Content-Type"), "image/x-icon") << method << " " << target;
      // Compared inside EXPECT_TRUE so that a mismatch prints the size of the reply and not
      // thousands of binary bytes.
      EXPECT_TRUE(r.body == icon) << method << " " << target << ": " << r.body.size() << " bytes";
    }
  }
  auto head = Head(port(), "/favicon.ico");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "4286");
  EXPECT_EQ(head.body, "");
}

// Needs a process of its own because the metrics path is fixed when the process starts. The slash
// must survive into the link, as the page would otherwise point to a different path.
TEST(EndpointsConfigTest, MetricsPathWithTrailingSlashIsTheLink) {
  RunningExporter exporter({.logLevel = "debug", .metricsPath = "/metrics/"});
  ASSERT_TRUE(exporter.ready());
  auto page = HttpRequest(exporter.port(), "GET", "/");
  EXPECT_THAT(page.body, HasSubstr("<a href=\"/metrics/\">Metrics</a>"));
}

TEST(RateLimitProcessTest, RefusesPastTheBurstOnEveryPath) {
  // The limit is three requests, and an interval of an hour is far longer than the test, so no
  // allowance returns while it runs.
  RunningExporter exporter(
      {.args = {"--use_ratelimit", "--rate_limit_size", "3", "--rate_limit_interval", "1h"},
       .logLevel = "debug"});
  ASSERT_TRUE(exporter.ready());
  // These three requests use up the allowance. The third shows that a request ending in 404 costs
  // as much as one that succeeds.
  EXPECT_EQ(HttpRequest(exporter.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(HttpRequest(exporter.port(), "GET", "/favicon.ico").status, 200);
  EXPECT_EQ(HttpRequest(exporter.port(), "GET", "/nowhere").status, 404);
  // Known and unknown paths now get the same 429, so /nowhere no longer reaches the 404 reply. The
  // missing nosniff header also tells this refusal apart from the plain-text error replies.
  for (const char* target : {"/healthz", "/", "/favicon.ico", "/nowhere", "/metrics"}) {
    auto r = HttpRequest(exporter.port(), "GET", target);
    EXPECT_EQ(r.status, 429) << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/html") << target;
    EXPECT_FALSE(r.HasHeader("X-Content-Type-Options")) << target;
    EXPECT_EQ(r.body, "rate limited") << target;
  }
  auto head = Head(exporter.port(), "/healthz");
  EXPECT_EQ(head.status, 429);
  EXPECT_EQ(head.body, "");
}

// Settings the limiter rejects switch limiting off instead of stopping the process: it still
// becomes ready, logs the reason and answers every request.
TEST(RateLimitProcessTest, BadSettingsAreLoggedAndRequestsPass) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--use_ratelimit", "--rate_limit_size", "0", "--rate_limit_interval", "0s"},
       "ratelimit middleware init error: limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_interval=-1s"},
       "ratelimit middleware init error: invalid limit"},
  };
  for (const auto& c : cases) {
    // Each case has its own process, since the settings come from the command line and each log
    // must hold only its own message.
    RunningExporter exporter({.args = c.args, .logLevel = "debug"});
    ASSERT_TRUE(exporter.ready());
    for (int i = 0; i < 150; ++i) {  // past the default size of 100
      // Fatal, so the first refused request ends the test and its index shows how many had passed.
      ASSERT_EQ(HttpRequest(exporter.port(), "GET", "/healthz").status, 200) << c.line << " #" << i;
    }
    // Reading the log after the stop keeps the search from racing the running process.
    exporter.Stop();
    EXPECT_THAT(exporter.Log(), HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace vantorel::app
