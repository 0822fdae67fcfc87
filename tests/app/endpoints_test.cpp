// The health, landing page and favicon handlers, called directly.
#include "app/endpoints.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "log/logger.hpp"

namespace vantorel::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a handler with no server around it and returns its reply. Path, raw path and target are all
// the same text, so queries and percent-encoding are not covered here. The callback writes to
// locals of this function, so it suits only handlers that reply before they return.
http::Response Call(const http::Handler& handler, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = path;
  req.rawPath = path;
  req.target = path;
  http::Response got;
  int calls = 0;
  handler(req, [&](http::Response r) {
    got = std::move(r);
    ++calls;
  });
  // With no reply, got is still a default response, and with two it holds the last one. The count
  // makes both cases fail by name instead of as a puzzling mismatch in the caller.
  EXPECT_EQ(calls, 1) << "a handler must reply exactly once";
  return got;
}

void ExpectNotFound(const http::Response& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "404 page not found\n");
}

// Collects everything logged in one string. It reports the full length as written, so the logger
// sees no short write.
class CaptureLog : public log::Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    text += bytes;
    return bytes.size();
  }
  std::string text;
};

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened gives an
// empty string, not an error, so the caller's comparison has to catch it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- /healthz ----

TEST(HealthzTest, AnswersTheSameCompactJsonForEveryMethod) {
  // One handler serves all the methods, so an answer that depended on earlier calls would show.
  // BREW stands for a method the handler cannot know.
  auto handler = HealthzHandler("vantorel");
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    auto r = Call(handler, method, "/healthz");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Get("Content-Type"), "application/json") << method;
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"vantorel is running normally.\"}\n")
        << method;
    // Content-Type is the only header set by the handler itself.
    EXPECT_EQ(r.headers.size(), 1u) << method;
  }
}

TEST(HealthzTest, EscapesTheNameAsJson) {
  struct Case {
    std::string name;
    std::string message;  // as it appears between the quotes
  } cases[] = {
      {"a<b>&c", "a\\u003cb\\u003e\\u0026c is running normally."},
      {"say \"hi\"\\", "say \\\"hi\\\"\\\\ is running normally."},
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r is running normally."},
      {std::string("nul\0bel\a", 8), "nul\\u0000bel\\u0007 is running normally."},
      {"\x7f", "\x7f is running normally."},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c is running normally."},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029 is running normally."},
      {"{} %s %v", "{} %s %v is running normally."},
  };
  for (const auto& c : cases) {
    auto r = Call(HealthzHandler(c.name), "GET", "/healthz");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"" + c.message + "\"}\n") << c.name;
  }
}

// The names cover different ways to break UTF-8: a byte that can never occur, a sequence cut
// short, an overlong form, an encoded surrogate, and a code point above U+10FFFF.
TEST(HealthzTest, EncodingFailureIsLoggedAndAnswered500) {
  // Text that is not UTF-8 has no JSON form: no half-written body goes out.
  for (const std::string name : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    // The test keeps its own reference, so the captured text can still be read after the logger
    // has let go of the output.
    auto capture = std::make_shared<CaptureLog>();
    log::SetOutputForTesting(capture);
    auto r = Call(HealthzHandler(name), "POST", "/healthz");
    // Restored before the checks, so later tests do not log into this capture whatever the outcome
    // here.
    log::ResetForTesting();

    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "Internal Server Error\n");
    // The log names the method, the path and the cause, while the client gets only the generic
    // text.
    EXPECT_THAT(capture->text, HasSubstr("Failed to encode healthz response"));
    EXPECT_THAT(capture->text, HasSubstr("POST"));
    EXPECT_THAT(capture->text, HasSubstr("/healthz"));
    EXPECT_THAT(capture->text, HasSubstr("invalid UTF-8"));
  }
}

// ---- landing page ----

http::Handler BuiltInPage(std::string metricsPath = "/metrics") {
  auto page = NewLandingPage("", "vantorel",
                             {{metricsPath, "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The error is read only when the check fails, as the message is not evaluated otherwise.
  EXPECT_TRUE(page.has_value()) << page.error().message;
  return page ? *page : http::Handler();
}

TEST(LandingPageTest, RendersEveryElementInOrder) {
  auto r = Call(BuiltInPage(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=UTF-8");
  const std::string& page = r.body;
  EXPECT_THAT(page, StartsWith("\n<!DOCTYPE html>\n<html>\n<head>\n"));

  // Each piece must come after the one before it.
  const std::string pieces[] = {
      "\t<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
      "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
      "\t<title>vantorel</title>\n",
      "\t<style>\n" + std::string(assets::LandingPageStyle()),
      "</style>\n</head>\n<body>\n",
      "\t<h1>vantorel</h1>\n",
      "\t<ul>\n",
      "\t\t<li><a href=\"/metrics\">Metrics</a></li>\n",
      "\t\t<li><a href=\"/healthz\">Health Check</a></li>\n",
      "\t</ul>\n",
      "\t<p class=\"version\">Version: 1.0.0</p>\n",
      "</body>\n</html>\n",
  };
  // Each search starts where the previous piece ended, so a piece that appears only earlier in the
  // page counts as missing. Text between two pieces is allowed.
  size_t at = 0;
  for (const auto& piece : pieces) {
    size_t found = page.find(piece, at);
    // Fatal because found is used to compute the next start, and npos plus a length would wrap
    // round to a small offset.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
  // The last piece must end exactly at the end of the page.
  EXPECT_EQ(at, page.size()) << "nothing may follow </html>";
}

TEST(LandingPageTest, BuiltInStyleSheetHasTheLook) {
  std::string css(assets::LandingPageStyle());
  // A lower bound on the size, so a truncated sheet is noticed even if the rules listed below
  // happen to survive.
  EXPECT_GT(css.size(), 4000u);
  for (const char* rule :
       {"linear-gradient(45deg, #6e7dff, #00b5e2)", "font-family: Arial, sans-serif",
        "min-height: 100vh", "gradientShift 8s infinite alternate ease-in-out", "@keyframes bounce",
        "@keyframes float", "@keyframes pulse", "@keyframes fadeInUp", "@keyframes fadeInDown",
        "backdrop-filter: blur(10px)", "p.version", "@media (max-width: 768px)"}) {
    EXPECT_THAT(css, HasSubstr(rule));
  }
}

TEST(LandingPageTest, UsesGivenValuesVerbatim) {
  // Values reach the page unescaped; a trailing slash in the metrics path stays.
  auto page = NewLandingPage("body{color:red}", "a<b>&c", {{"/metrics/", "M&M"}}, "2.0 <beta>");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  auto r = Call(*page, "GET", "/");
  EXPECT_THAT(r.body, HasSubstr("<title>a<b>&c</title>"));
  EXPECT_THAT(r.body, HasSubstr("<h1>a<b>&c</h1>"));
  EXPECT_THAT(r.body, HasSubstr("<style>\nbody{color:red}\n\t</style>"));
  EXPECT_THAT(r.body, HasSubstr("<li><a href=\"/metrics/\">M&M</a></li>"));
  EXPECT_THAT(r.body, HasSubstr("Version: 2.0 <beta></p>"));
  EXPECT_EQ(r.body.find("#6e7dff"), std::string::npos)
      << "the given style sheet replaces the built-in";
}

// The handler itself turns away every path but the root, and does not rely on a router to do so.
// Even a double slash is not folded into the root.
TEST(LandingPageTest, OnlyTheRootIsThePage) {
  auto handler = BuiltInPage();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    EXPECT_EQ(Call(handler, method, "/").status, 200) << method;
  }
  for (const char* path : {"/index.html", "/healthz/", "/favicon.ico/", "/metrics/", "//", "/x/"}) {
    ExpectNotFound(Call(handler, "GET", path));
  }
}

// ---- favicon ----

uint32_t Le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte and shifts it up as lower ones join. The bytes A8 10 00 00 give 0,
  // 0, 0x10 and then 0x10A8, which is 4264. The cast stops bytes from 0x80 up from being
  // sign-extended where char is signed.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t Le16(std::string_view b, size_t at) {
  // The low byte comes first: 20 00 reads as 32.
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(FaviconTest, ServesTheCommittedIconByteForByte) {
  // If the file could not be read this would be empty, and the comparison below would fail, not
  // pass by accident.
  std::string onDisk = ReadFile(std::string(ASSETS_DIR) + "/favicon.ico");
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto r = Call(FaviconHandler(), method, "/favicon.ico");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Type"), "image/x-icon");
    EXPECT_EQ(r.body.size(), 4286u);
    EXPECT_TRUE(r.body == onDisk) << "embedded icon differs from assets/favicon.ico";
  }
}

TEST(FaviconTest, IconHasTheExpectedLayoutAndPicture) {
  std::string_view ico = assets::Favicon();
  // Fatal because everything below reads at fixed offsets, the last of them being byte 4285.
  ASSERT_EQ(ico.size(), 4286u);
  // ICONDIR and its one entry.
  EXPECT_EQ(Le16(ico, 0), 0);
  EXPECT_EQ(Le16(ico, 2), 1);
  EXPECT_EQ(Le16(ico, 4), 1);
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
  EXPECT_EQ(static_cast<unsigned char>(ico[7]), 32);
  EXPECT_EQ(static_cast<unsigned char>(ico[8]), 0);
  EXPECT_EQ(Le16(ico, 10), 1);
  EXPECT_EQ(Le16(ico, 12), 32);
  // The image size is a header of 40 bytes, 4096 bytes of pixels and 128 bytes of mask, 4264 in
  // all. It starts at 22, after the 6-byte directory and its 16-byte entry, and 22 + 4264 is the
  // whole file of 4286 bytes.
  EXPECT_EQ(Le32(ico, 14), 4264u);
  EXPECT_EQ(Le32(ico, 18), 22u);
  // Bitmap information header.
  const size_t h = 22;
  EXPECT_EQ(Le32(ico, h), 40u);
  EXPECT_EQ(Le32(ico, h + 4), 32u);
  // An icon stores twice the picture height here, 32 rows of colour plus 32 rows of mask.
  EXPECT_EQ(Le32(ico, h + 8), 64u);
  EXPECT_EQ(Le16(ico, h + 12), 1);
  EXPECT_EQ(Le16(ico, h + 14), 32);
  EXPECT_EQ(Le32(ico, h + 16), 0u);
  EXPECT_EQ(Le32(ico, h + 20), 4096u);
  EXPECT_EQ(Le32(ico, h + 24), 8504u);
  EXPECT_EQ(Le32(ico, h + 28), 8504u);
  EXPECT_EQ(Le32(ico, h + 32), 0u);

  // One colour at varying opacity on a transparent ground; the mask marks
  // exactly the fully transparent pixels.
  const size_t pixels = h + 40;
  // With h at 22, the pixels start at 62 and the mask at 4158, leaving 128 bytes to the end of the
  // file.
  const size_t mask = pixels + 4096;
  std::set<int> alphas;
  int transparent = 0;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      // Four bytes per pixel, in the order blue, green, red, alpha. Row 1, column 10 is pixel 42,
      // at byte 168 of the pixel data.
      size_t p = pixels + static_cast<size_t>(row * 32 + col) * 4;
      int a = static_cast<unsigned char>(ico[p + 3]);
      alphas.insert(a);
      // One bit per pixel, highest bit first, and four bytes per row. For row 1, column 10 this is
      // mask byte 5, shifted right by 5.
      bool masked =
          (static_cast<unsigned char>(ico[mask + row * 4 + col / 8]) >> (7 - col % 8)) & 1;
      EXPECT_EQ(masked, a == 0) << row << "," << col;
      if (a == 0) {
        ++transparent;
      } else {
        EXPECT_EQ(static_cast<unsigned char>(ico[p]), 0xD9) << row << "," << col;  // blue
        EXPECT_EQ(static_cast<unsigned char>(ico[p + 1]), 0x44);                   // green
        EXPECT_EQ(static_cast<unsigned char>(ico[p + 2]), 0x00);                   // red
      }
    }
  }
  // Several opacity levels prove that edges are smoothed, and 255 that some pixels are fully
  // opaque.
  EXPECT_GT(alphas.size(), 5u);
  EXPECT_TRUE(alphas.count(255));
  // The corners are transparent ground.
  EXPECT_EQ(static_cast<unsigned char>(ico[pixels + 3]), 0);
  EXPECT_GT(transparent, 50);
}

}  // namespace
}  // namespace vantorel::app
