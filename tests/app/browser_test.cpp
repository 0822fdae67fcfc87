// The landing page as a person meets it: headless Chromium against the
// running binary. Checks the rendered DOM, that the browser fetched the
// icon successfully (from Chromium's own network log), and leaves a
// screenshot in the build folder for a human to look at.
#include <strings.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::app {
namespace {

using ::testing::HasSubstr;
using vantorel::testing::RunningExporter;
namespace pt = boost::property_tree;

const char kChromium[] = "/usr/bin/chromium";

std::vector<std::string> ChromiumArgs(const std::string& profile) {
  return {kChromium,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile};
}

struct IconFetch {
  std::string statusLine;
  std::string contentType;
  long bytes = 0;
};

// Every request for `url` in a NetLog file, with its status line, its
// Content-Type and the body bytes the browser read.
std::vector<IconFetch> FetchesOf(const std::string& netLogPath, const std::string& url) {
  pt::ptree log;
  pt::read_json(netLogPath, log);
  std::map<std::string, int> types;
  for (const auto& [name, id] : log.get_child("constants.logEventTypes")) {
    types[name] = id.get_value<int>();
  }
  const int startJob = types.at("URL_REQUEST_START_JOB");
  const int responseHeaders = types.at("HTTP_TRANSACTION_READ_RESPONSE_HEADERS");
  const int bytesRead = types.at("URL_REQUEST_JOB_FILTERED_BYTES_READ");

  std::map<int, IconFetch> bySource;
  for (const auto& [unused, event] : log.get_child("events")) {
    const int type = event.get<int>("type");
    const int source = event.get<int>("source.id");
    if (type == startJob && event.get<std::string>("params.url", "") == url) {
      bySource[source];
      continue;
    }
    auto it = bySource.find(source);
    if (it == bySource.end()) continue;
    if (type == responseHeaders) {
      bool first = true;
      for (const auto& [unusedKey, header] : event.get_child("params.headers")) {
        std::string line = header.get_value<std::string>();
        if (first) {
          it->second.statusLine = line;
          first = false;
        } else if (::strncasecmp(line.c_str(), "Content-Type:", 13) == 0) {
          it->second.contentType = line.substr(13);
          while (!it->second.contentType.empty() && it->second.contentType.front() == ' ') {
            it->second.contentType.erase(0, 1);
          }
        }
      }
    } else if (type == bytesRead) {
      it->second.bytes += event.get<long>("params.byte_count", 0);
    }
  }
  std::vector<IconFetch> out;
  for (auto& [id, fetch] : bySource) out.push_back(fetch);
  return out;
}

TEST(BrowserTest, LandingPageRendersWithItsIcon) {
  struct stat st {};
  ASSERT_EQ(::stat(kChromium, &st), 0) << kChromium << " is missing: run scripts/install-deps";

  RunningExporter exporter({.logLevel = "debug"});
  ASSERT_TRUE(exporter.ready());
  // Headless Chromium asks for the icon after the page has loaded; on a
  // loaded machine the dump can come first, so a run without the icon
  // request is tried again with a longer budget.
  vantorel::testing::RunResult dom;
  std::vector<IconFetch> fetches;
  for (int attempt = 1; attempt <= 3 && fetches.empty(); ++attempt) {
    const std::string netLog = exporter.dir().File("net" + std::to_string(attempt) + ".json");
    auto args = ChromiumArgs(exporter.dir().File("profile-dom" + std::to_string(attempt)));
    args.push_back("--log-net-log=" + netLog);
    // Holds the dump until pending loads, the icon among them, are done.
    args.push_back("--virtual-time-budget=" + std::to_string(3000 * attempt));
    args.push_back("--dump-dom");
    args.push_back(exporter.Url("/"));
    dom = vantorel::testing::Run(args, {}, std::chrono::seconds(180));
    ASSERT_EQ(dom.status, 0) << dom.err;
    fetches = FetchesOf(netLog, exporter.Url("/favicon.ico"));
  }

  EXPECT_THAT(dom.out, HasSubstr("<title>vantorel</title>"));
  EXPECT_THAT(dom.out, HasSubstr("<h1>vantorel</h1>"));
  EXPECT_THAT(dom.out, HasSubstr("<a href=\"/metrics\">Metrics</a>"));
  EXPECT_THAT(dom.out, HasSubstr("<a href=\"/healthz\">Health Check</a>"));
  EXPECT_THAT(dom.out, HasSubstr("<p class=\"version\">Version: 1.0.0</p>"));
  // The style sheet reached the DOM whole, not cut at some byte.
  EXPECT_THAT(dom.out, HasSubstr("@media (max-width: 768px)"));

  ASSERT_FALSE(fetches.empty()) << "the browser never asked for /favicon.ico";
  bool fetched = false;
  for (const auto& f : fetches) {
    if (f.statusLine == "HTTP/1.1 200 OK" && f.contentType == "image/x-icon" && f.bytes == 4286) {
      fetched = true;
    }
  }
  EXPECT_TRUE(fetched) << "first fetch: " << fetches[0].statusLine << ", " << fetches[0].contentType
                       << ", " << fetches[0].bytes << " bytes";

  const std::string shot = std::string(APP_TEST_OUTPUT_DIR) + "/landing_page.png";
  ::unlink(shot.c_str());
  auto shotArgs = ChromiumArgs(exporter.dir().File("profile-shot"));
  shotArgs.push_back("--hide-scrollbars");
  shotArgs.push_back("--window-size=1280,900");
  shotArgs.push_back("--screenshot=" + shot);
  shotArgs.push_back(exporter.Url("/"));
  auto taken = vantorel::testing::Run(shotArgs, {}, std::chrono::seconds(180));
  ASSERT_EQ(taken.status, 0) << taken.err;
  std::string png = vantorel::testing::ReadFile(shot);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace vantorel::app
