// Floods from one or a few clients must cost the exporter memory in
// proportion to what they send, never a multiple of it, and must not end it.
#include <gtest/gtest.h>

#include <thread>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

// Peak resident set of a process so far, in MiB.
long PeakRssMiB(pid_t pid) {
  const long kib = ProcStatusField(pid, "VmHWM");
  return kib < 0 ? -1 : kib / 1024;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Flood, LargeHeadsCostMemoryInProportionToTheirSize) {
  // Freed memory goes back to the allocator at once, so the peak shows what
  // requests hold, not what the sanitizer keeps aside.
  RunningExporter p({.env = {"ASAN_OPTIONS=quarantine_size_mb=1"}});
  ASSERT_TRUE(p.ready());
  const int port = p.port();
  ASSERT_EQ(HttpRequest(port, "GET", "/metrics").status, 200);
  const long before = PeakRssMiB(p.pid());

  struct Case {
    std::string name;
    std::string head;  // under the 1 MiB limit
  } const cases[] = {
      {"an Accept header of 1 MiB of \"*,\"",
       "GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: " + Repeat("*,", 520000) +
           "text/plain\r\nAccept-Encoding: " + Repeat("x,", 2000) + "gzip\r\n"},
      {"260,000 empty header fields",
       "GET /metrics HTTP/1.1\r\nHost: a\r\n" + Repeat("a:\r\n", 260000)},
  };
  constexpr int kClients = 8;
  for (const auto& c : cases) {
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        if (HttpRaw(port, c.head + "Connection: close\r\n\r\n").status == 200) ++ok;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, kClients) << c.name;
    // Eight heads of about 1 MiB each: a few times their size at most (a
    // parsed copy of every entry or field once cost 20-80 MiB per request).
    const long grown = PeakRssMiB(p.pid()) - before;
    EXPECT_LT(grown, 80) << c.name << ": peak grew by " << grown << " MiB";
  }
  EXPECT_EQ(HttpRequest(port, "GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace vantorel::testing
