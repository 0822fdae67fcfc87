// Request bodies in framings that once reached a fault of the HTTP parser
// library, sent to the built binary (which keeps the library's assertions on):
// valid ones are answered, broken ones get 400, and the exporter stays up.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// Sends the pieces one read apart, then reads until the exporter closes.
std::string Exchange(int port, const std::vector<std::string>& pieces) {
  const int fd = Connect(port, 5);
  EXPECT_GE(fd, 0);
  for (const auto& piece : pieces) {
    (void)!::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(RequestBody, LibraryFaultFramingsAreAnsweredAndTheExporterStaysUp) {
  RunningExporter exporter;
  ASSERT_TRUE(exporter.ready());
  const int port = exporter.port();

  const std::string head =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> body;  // each piece read on its own
    bool valid;                     // both requests answered 200, else one 400
  } const cases[] = {
      {"last chunk, then its line end apart", {"0\r\n", "\r", "\n"}, true},
      {"last chunk with a trailer a byte at a time", {"0\r\n", "X", "-", "T: v\r\n", "\r\n"}, true},
      {"last chunk and the next request together", {"0\r\n\r\n" + next}, true},
      {"malformed trailer after the last chunk", {"0\r\n", "\r", "X\r\n\r\n"}, false},
      {"chunk size not hexadecimal", {"zz\r\nhello\r\n0\r\n\r\n"}, false},
      {"chunk data longer than its size", {"3\r\nhello\r\n0\r\n\r\n"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces{head};
    pieces.insert(pieces.end(), c.body.begin(), c.body.end());
    if (c.body.back().find("GET") == std::string::npos) pieces.push_back(next);
    const std::string out = Exchange(port, pieces);
    if (c.valid) {
      EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 2u) << c.name << ":\n" << out;
    } else {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ":\n" << out;
      EXPECT_EQ(Count(out, "HTTP/1."), 1u) << c.name << ":\n" << out;
    }
  }
  EXPECT_EQ(HttpRequest(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(exporter.SignalAndWait(SIGTERM), 0);
}

}  // namespace
}  // namespace vantorel::testing
