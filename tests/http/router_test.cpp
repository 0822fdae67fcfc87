/*
 * Checks how a request target becomes a handler or a redirect, without opening a socket.
 * MakeRequest splits and decodes the target, Router::Find picks a registered pattern or names a
 * better location, and RedirectReply turns such a location into a 301. The routing rows share one
 * test body that registers the same patterns each time, apart from the metrics path. Splitting of
 * listen addresses is checked separately.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace vantorel::http {
namespace {

Request Req(const std::string& method, const std::string& target) {
  auto r = MakeRequest(method, target, 11, {{"Host", "x"}});
  EXPECT_TRUE(r.has_value()) << target;
  return *r;
}

TEST(CleanPath, Table) {
  // A trailing slash survives only if the input ends in one: "/a/b/.." gives "/a", but "/a/b/../"
  // gives "/a/". Going up from the root stays at the root, and a missing leading slash is added.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"/a//b///", "/a/b/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// A row fills in either the pattern or the redirect; the other stays empty.
struct RouteCase {
  std::string metricsPath;
  std::string method;
  std::string target;
  std::string pattern;   // chosen pattern, or empty
  std::string redirect;  // expected Location, or empty
};

class RouterTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTable, Matches) {
  const RouteCase& c = GetParam();
  Router r;
  // Find only selects a handler and does not call it, so an empty one will do.
  auto h = [](const Request&, Reply) {};
  r.Handle(c.metricsPath, h);
  r.Handle("/healthz", h);
  // A pattern that ends in a slash also takes everything below it, so "/" catches what nothing
  // else matches. "/healthz" matches exactly, which is why "/healthz/" lands here.
  r.Handle("/", h);
  r.Handle("/favicon.ico", h);
  const auto m = r.Find(Req(c.method, c.target));
  EXPECT_EQ(m.redirect, c.redirect);
  // A redirect row ends with the Location check; handler and pattern are compared only when a
  // handler should run.
  if (c.redirect.empty()) {
    ASSERT_NE(m.handler, nullptr);
    EXPECT_EQ(m.pattern, c.pattern);
  }
}

// A redirect keeps the query: "/a/../metrics?q=1" leads to "/metrics?q=1". Registering "/metrics/"
// also makes "/metrics" redirect to the form with the slash.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterTable,
    ::testing::Values(RouteCase{"/metrics", "GET", "/metrics", "/metrics", ""},
                      RouteCase{"/metrics", "POST", "/metrics?x=1", "/metrics", ""},
                      RouteCase{"/metrics", "GET", "/metrics/", "/", ""},
                      RouteCase{"/metrics", "GET", "//metrics", "", "/metrics"},
                      RouteCase{"/metrics", "GET", "/a/../metrics?q=1", "", "/metrics?q=1"},
                      RouteCase{"/metrics", "GET", "/healthz", "/healthz", ""},
                      RouteCase{"/metrics", "GET", "/healthz/", "/", ""},
                      RouteCase{"/metrics", "GET", "/favicon.ico", "/favicon.ico", ""},
                      RouteCase{"/metrics", "GET", "/favicon.ico/", "/", ""},
                      RouteCase{"/metrics", "GET", "/index.html", "/", ""},
                      RouteCase{"/metrics", "DELETE", "/", "/", ""},
                      RouteCase{"/metrics/", "GET", "/metrics", "", "/metrics/"},
                      RouteCase{"/metrics/", "GET", "/metrics?a=b", "", "/metrics/?a=b"},
                      RouteCase{"/metrics/", "GET", "/metrics/x/y", "/metrics/", ""},
                      // Needs both redirects: one 301 straight to the final place.
                      RouteCase{"/metrics/", "GET", "//metrics", "", "/metrics/"},
                      RouteCase{"/metrics", "GET", "/a%20b", "/", ""},
                      RouteCase{"/metrics", "GET", "http://host:1/metrics?z", "/metrics", ""},
                      RouteCase{"/metrics", "CONNECT", "/metrics", "/metrics", ""}));

TEST(Redirect, BodyOnlyForGet) {
  const auto get = RedirectReply(Req("GET", "//x"), "/x?a=<b>");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Get("Location"), "/x?a=<b>");
  EXPECT_EQ(get.Get("Content-Type"), "text/html; charset=utf-8");
  // The address is escaped for HTML in the body, while the Location header above carries it
  // unchanged.
  EXPECT_EQ(get.body, "<a href=\"/x?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
  const auto post = RedirectReply(Req("POST", "//x"), "/x");
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.Get("Content-Type"), "");
}

TEST(ListenAddress, Split) {
  auto ok = SplitListenAddress("0.0.0.0:9068");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "0.0.0.0");
  EXPECT_EQ(ok->port, 9068);
  auto all = SplitListenAddress(":80");
  ASSERT_TRUE(all);
  // An empty host is valid and is passed on as empty.
  EXPECT_EQ(all->host, "");
  auto v6 = SplitListenAddress("[::1]:9");
  ASSERT_TRUE(v6);
  // The brackets only separate an IPv6 host from its port and are removed from the result.
  EXPECT_EQ(v6->host, "::1");
  // 99999 is above 65535, the highest port. The message names the port part alone, not the whole
  // address.
  EXPECT_EQ(SplitListenAddress("0.0.0.0:99999").error().message,
            "listen tcp: address 99999: invalid port");
  EXPECT_EQ(SplitListenAddress("0.0.0.0:-1").error().message,
            "listen tcp: address -1: invalid port");
  // Without brackets the colon before the port cannot be told from those of the host, so the
  // address is refused and quoted whole.
  EXPECT_EQ(SplitListenAddress("::1:9068").error().message,
            "listen tcp: address ::1:9068: too many colons in address");
}

TEST(MakeRequest, SplitsTarget) {
  auto r = MakeRequest("GET", "/a%2Fb/c?x=1&y", 11, {});
  ASSERT_TRUE(r);
  // The escaped slash is decoded in path but stays %2F in rawPath, so only rawPath still shows
  // that it was not a separator.
  EXPECT_EQ(r->path, "/a/b/c");
  EXPECT_EQ(r->rawPath, "/a%2Fb/c");
  EXPECT_EQ(r->rawQuery, "x=1&y");
  // An escape needs two hexadecimal digits: "%zz" has none and "%2" ends after one, so neither
  // target gives a request.
  EXPECT_FALSE(MakeRequest("GET", "/bad%zz", 11, {}));
  EXPECT_FALSE(MakeRequest("GET", "/bad%2", 11, {}));
}

}  // namespace
}  // namespace vantorel::http
