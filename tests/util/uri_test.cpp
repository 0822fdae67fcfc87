// The scrape URI check: what a request URI may be, and the failure texts.
#include <gtest/gtest.h>

#include <string>

#include "util/uri.hpp"

namespace vantorel::util {
namespace {

TEST(ValidateURI, Accepts) {
  for (const char* uri : {
           "http://localhost:9577/metrics",
           "https://example.com",
           "HTTPS://Example.com/",  // the scheme is compared without case
           "http://[::1]:9577/metrics",
           "http://[fe80::1%25eth0]/",
           "http://user:p%40ss@host:80/path?query=a b#frag",
           "http://host:/",  // an empty port is allowed
           "http:opaque",
       }) {
    const auto r = ValidateURI(uri);
    EXPECT_TRUE(r.has_value()) << uri << ": " << r.error().message;
  }
}

TEST(ValidateURI, Rejects) {
  struct Case {
    std::string uri;
    std::string message;
  } cases[] = {
      {"ftp://host/file", "unsupported scheme: ftp"},
      {"/metrics", "unsupported scheme: "},
      {"localhost:9577", "unsupported scheme: localhost"},
      {"host/metrics", R"(invalid URI format: parse "host/metrics": invalid URI for request)"},
      {":9577", R"(invalid URI format: parse ":9577": missing protocol scheme)"},
      {"", R"(invalid URI format: parse "": empty url)"},
      {"http://a b/",
       R"(invalid URI format: parse "http://a b/": invalid character " " in host name)"},
      {"http://host:port/",
       R"(invalid URI format: parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(invalid URI format: parse "http://[::1/": missing ']' in host)"},
      {"http://host/%zz",
       R"(invalid URI format: parse "http://host/%zz": invalid URL escape "%zz")"},
      {"http://host/%4", R"(invalid URI format: parse "http://host/%4": invalid URL escape "%4")"},
      {"http://%41/", R"(invalid URI format: parse "http://%41/": invalid URL escape "%41")"},
      {"http://us er@host/",
       R"(invalid URI format: parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://host/\n",
       R"(invalid URI format: parse "http://host/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    const auto r = ValidateURI(c.uri);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().message, c.message) << c.uri;
  }
}

}  // namespace
}  // namespace vantorel::util
