// The STATS query against scripted peers: every way the exchange can fail
// or end, the exact request bytes, and the per-core lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "collector/fake_peer.hpp"
#include "collector/stats.hpp"
#include "collector/unix_conn.hpp"

namespace vantorel::collector {
namespace {

using testing::FakePeer;
using testing::kStatsHeader;
using testing::PeerConn;
using testing::SyslogNGLikeScript;
using namespace std::chrono_literals;

std::shared_ptr<const BaseMetrics> Base() {
  static auto base = std::make_shared<const BaseMetrics>(NewBaseMetrics("x", "x", {}));
  return base;
}

// Every row of one query, copied out: what the tests compare.
Result<std::vector<Stat>> CollectRows(SyslogNGCollector& core) {
  std::vector<Stat> rows;
  auto r = core.collectStats([&](const StatView& v) {
    rows.push_back(Stat{std::string(v.objectType), std::string(v.id), std::string(v.instance),
                        std::string(v.state), std::string(v.metric), v.value});
  });
  if (!r) return std::unexpected(r.error());
  return rows;
}

Result<std::vector<Stat>> Query(const std::string& path) {
  SyslogNGCollector core(Base(), path);
  return CollectRows(core);
}

std::string TempDirPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-q-XXXXXX";
  if (!::mkdtemp(templ.data())) return "/tmp";
  return templ;
}

// A socket file at path; listening when backlog >= 0, else bound only.
int BindUnix(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path));
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                    std::min(path.size(), sizeof addr.sun_path));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  if (backlog >= 0) ::listen(fd, backlog);
  return fd;
}

void ExpectFailure(const Result<std::vector<Stat>>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, message);
}

TEST(CollectStats, ConnectFailures) {
  std::string dir = TempDirPath();
  std::string missing = dir + "/missing.ctl";
  std::string unbound = dir + "/bound-not-listening.ctl";
  int fd = BindUnix(unbound, -1);
  ASSERT_GE(fd, 0);
  std::string plainFile = dir + "/plain";
  ::close(::creat(plainFile.c_str(), 0600));
  std::string tooLong = dir + "/" + std::string(200, 'x');

  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {missing, "no such file or directory"},
      {unbound, "connection refused"},
      {plainFile, "connection refused"},
      {tooLong, "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectFailure(Query(c.path),
                  "Error connecting to syslog-ng: dial unix " + c.path + ": connect: " + c.reason);
  }
  ::close(fd);
  ::unlink(unbound.c_str());
  ::unlink(plainFile.c_str());
  ::rmdir(dir.c_str());
}

TEST(CollectStats, NeverConnectsToATruncatedPath) {
  std::string dir = TempDirPath();
  // A listening socket whose path fills sun_path exactly; a longer path that
  // starts with it must not reach it, nor must one cut short by a NUL byte.
  std::string exact = dir + "/";
  if (exact.size() >= sizeof(sockaddr_un{}.sun_path)) GTEST_SKIP() << "temp path too long";
  exact += std::string(sizeof(sockaddr_un{}.sun_path) - exact.size(), 's');
  int listener = BindUnix(exact, 8);
  ASSERT_GE(listener, 0);

  for (std::string path : {exact + "x", exact.substr(0, 20) + std::string(1, '\0') + "tail"}) {
    auto r = Query(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.ends_with(": connect: invalid argument")) << r.error().message;
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection reached the other socket";

  // The exact path itself is fine.
  EXPECT_TRUE(UnixConn::Dial(exact).has_value());
  ::close(listener);
  ::unlink(exact.c_str());
  ::rmdir(dir.c_str());
}

TEST(CollectStats, FullAcceptQueueFailsAtOnce) {
  std::string dir = TempDirPath();
  std::string path = dir + "/busy.ctl";
  int listener = BindUnix(path, 0);
  ASSERT_GE(listener, 0);
  // Fill the queue of a listener that never accepts.
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }

  auto pending = std::async(std::launch::async, [&] { return Query(path); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "connect blocked";
  ExpectFailure(pending.get(), "Error connecting to syslog-ng: dial unix " + path +
                                   ": connect: resource temporarily unavailable");
  for (int fd : held) ::close(fd);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(CollectStats, HeaderFailures) {
  struct Case {
    std::string name;
    FakePeer::Script script;
    std::string cause;  // after "Error reading header from control socket: "
  };
  std::vector<Case> cases = {
      // Like syslog-ng 4.10+ meeting a bare "STATS": reads it, closes.
      {"closes_without_a_word", [](PeerConn& c) { c.ReadRequest(); }, "EOF"},
      {"header_without_line_feed",
       [](PeerConn& c) {
         c.ReadRequest();
         c.Send("SourceName;SourceId");
       },
       "EOF"},
      {"resets", [](PeerConn& c) { c.Reset(); },
       "read unix @->PATH: read: connection reset by peer"},
      {"header_after_deadline",
       [](PeerConn& c) {
         c.ReadRequest();
         std::this_thread::sleep_for(1300ms);
         c.Send(std::string(kStatsHeader) + "src.x;a;b;c;processed;1\n.\n");
         c.WaitForClose();
       },
       "read unix @->PATH: i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.script);
    std::string cause = c.cause;
    if (auto at = cause.find("PATH"); at != std::string::npos) cause.replace(at, 4, peer.path());
    ExpectFailure(Query(peer.path()), "Error reading header from control socket: " + cause);
  }
}

TEST(CollectStats, ListingEndsAtTheDotLine) {
  // The first line is the header even when it starts with "."; the peer
  // keeps the connection open after the "." line, as syslog-ng does, and a
  // row after it must not be read.
  FakePeer peer([](PeerConn& c) {
    c.ReadRequest();
    c.Send(
        ".header-looking-like-the-end\n"
        "src.file;s#0;/in;a;processed;42\n"
        "\n"
        "dst.file;d#0;;a;written;7\r\n"
        " .not-the-end\n"
        "abc;x;y;a;processed;1\n"
        "dst.file;d#0;/out;a;dropped;1;7\n"
        "dst.file;d#0;/out;a;queued; 3\n"
        "dst.file;d#0;/out;a;memory_usage;1e400\n"
        "center;;received;a;processed;5   \n"
        "\n"
        ".whatever follows the dot\n"
        "src.file;late#0;/in;a;processed;1\n");
    c.WaitForClose();
  });
  auto r = Query(peer.path());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].objectType, "src.file");
  EXPECT_EQ((*r)[0].value, 42);
  EXPECT_EQ((*r)[1].instance, "");
  EXPECT_EQ((*r)[1].value, 7);
  EXPECT_EQ((*r)[2].objectType, "center");
  EXPECT_EQ((*r)[2].value, 5);
}

TEST(CollectStats, ListingCutShortIsASuccess) {
  struct Case {
    std::string name;
    FakePeer::Script script;
    size_t rows;
  };
  const std::string header(kStatsHeader);
  std::vector<Case> cases = {
      {"header_then_close",
       [&](PeerConn& c) {
         c.ReadRequest();
         c.Send(header);
       },
       0},
      // The unfinished last row is dropped.
      {"close_mid_row",
       [&](PeerConn& c) {
         c.ReadRequest();
         c.Send(header + "src.a;i;j;a;processed;1\nsrc.b;i;j;a;processed;2");
       },
       1},
      {"reset_after_rows",
       [&](PeerConn& c) {
         c.Send(header + "src.a;i;j;a;processed;1\nsrc.b;i;j;a;processed;2\n");
         c.Reset();
       },
       2},
      // Silence after some rows: the 1-second deadline ends the listing.
      {"silent_after_rows",
       [&](PeerConn& c) {
         c.ReadRequest();
         c.Send(header + "src.a;i;j;a;processed;1\n");
         c.WaitForClose();
       },
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.script);
    auto r = Query(peer.path());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->size(), c.rows);
  }
}

TEST(CollectStats, SendsExactlyStatsCsvOnceWithoutHalfClose) {
  FakePeer peer(SyslogNGLikeScript("src.file;s#0;/in;a;processed;3\n", /*checkHalfClose=*/true));
  for (int i = 0; i < 2; ++i) {
    auto r = Query(peer.path());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
  }
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{"STATS CSV\n", "STATS CSV\n"}));
  EXPECT_EQ(std::string(kStatsRequest), std::string("\x53\x54\x41\x54\x53\x20\x43\x53\x56\x0A"));
  EXPECT_FALSE(peer.sawHalfClose());
}

TEST(CollectStats, HugeListingAndLongLines) {
  // Well past the socket buffers and the read buffer, yet small enough to
  // arrive within the 1-second deadline in a sanitizer build.
  std::string rows;
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    rows += "dst.file;d_" + std::to_string(i) + "#0;/var/log/out-" + std::to_string(i) +
            ".log;a;written;" + std::to_string(i) + "\n";
  }
  // Lines longer than the read buffer, even twice over, are gathered whole.
  std::string longInstance(2 * LineReader::kBufferSize + 100, 'L');
  rows += "src.file;long#0;" + longInstance + ";a;processed;9\n";
  FakePeer peer(SyslogNGLikeScript(rows));
  auto r = Query(peer.path());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), static_cast<size_t>(n + 1));
  EXPECT_EQ((*r)[n - 1].value, n - 1);
  EXPECT_EQ((*r)[n].instance, longInstance);
  EXPECT_EQ((*r)[n].value, 9);
}

// Quoted rows reach a family's visitor exactly as parseStatLine reads them,
// though most rows are judged before they are split: a quoted object type
// or metric can unquote to one the pick takes, and a quoted name never
// hides a row.
TEST(CollectStats, QuotedRowsArePickedAsParsed) {
  const std::vector<std::string> lines = {
      "dst.file;d_app#0;\"/var/log/app;old.log\";a;processed;7\n",
      "dst.file;\"d\\\"q#0\";\"/tmp/a;b.log\";a;written;2\n",
      "dst.file;d_e#0;\"/tmp/x;y\\\\\";a;queued;1\n",
      "src.program;;\"my;prog\";d;processed;1\n",
      "\"dst.file\";d#0;/out;a;dropped;3\n",
      "dst.file;d#0;/out;a;\"memory_usage\";4\n",
      "dst.file;d#0;/out;a;\"proc;essed\";5\n",
      "dst.file;d#0;\"/out;a;processed;6\n",
      "dst.file;d#0;/o\"ut;a;processed\";8\n",
      "src.x;\"i;j;a\";processed;9\n",
  };
  std::string listing;
  for (const auto& l : lines) listing += l;
  FakePeer peer(SyslogNGLikeScript(listing));

  const std::string_view processed[] = {"processed"};
  const std::string_view stored[] = {"stored", "queued", "memory_usage"};
  const std::string_view dropped[] = {"dropped"};
  const std::string_view written[] = {"written"};
  const RowPick picks[] = {{"src.", processed},
                           {"dst.", processed},
                           {"dst.", stored},
                           {"dst.", dropped},
                           {"dst.", written}};
  size_t taken = 0;
  for (const RowPick& pick : picks) {
    std::vector<std::string> want;
    for (const auto& l : lines) {
      auto stat = parseStatLine(l);
      if (stat && pick.Takes(stat->objectType, stat->metric)) {
        want.push_back(stat->objectType + "|" + stat->id + "|" + stat->instance + "|" +
                       stat->metric + "|" + std::to_string(stat->value));
      }
    }
    taken += want.size();
    SCOPED_TRACE(std::string(pick.prefix) + std::string(pick.metrics[0]));
    SyslogNGCollector core(Base(), peer.path());
    std::vector<std::string> got;
    auto r = core.collectStats(
        [&](const StatView& v) {
          got.push_back(std::string(v.objectType) + "|" + std::string(v.id) + "|" +
                        std::string(v.instance) + "|" + std::string(v.metric) + "|" +
                        std::to_string(v.value));
        },
        &pick);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(got, want);
  }
  // Every row is taken by some pick but three: the quoted metric holding
  // ";", the metric with a stray quote after it, and the row whose quoted
  // ";"s leave it four parts. The broken quote before them splits as plain.
  EXPECT_EQ(taken, lines.size() - 3);
}

TEST(CollectStats, OneQueryPerCoreAtATime) {
  // Overlap is measured between reading a request and answering it: the
  // peer notices a closed connection only some time after the client has
  // closed it and let the next query go, so open connections would overcount.
  struct Busy {
    std::atomic<int> now{0};
    std::atomic<int> max{0};
  };
  auto slowScript = [](Busy& busy) {
    return [&busy](PeerConn& c) {
      c.ReadRequest();
      const int n = ++busy.now;
      int seen = busy.max.load();
      while (n > seen && !busy.max.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(200ms);
      --busy.now;
      c.Send(std::string(kStatsHeader) + ".\n");
      c.WaitForClose();
    };
  };
  {
    Busy busy;
    FakePeer peer(slowScript(busy));
    SyslogNGCollector core(Base(), peer.path());
    auto a = std::async(std::launch::async, [&] { return CollectRows(core); });
    auto b = std::async(std::launch::async, [&] { return CollectRows(core); });
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(busy.max.load(), 1);
  }
  {
    Busy busy;
    FakePeer peer(slowScript(busy));
    SyslogNGCollector one(Base(), peer.path());
    SyslogNGCollector two(Base(), peer.path());
    auto a = std::async(std::launch::async, [&] { return CollectRows(one); });
    auto b = std::async(std::launch::async, [&] { return CollectRows(two); });
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    EXPECT_EQ(busy.max.load(), 2);
  }
}

}  // namespace
}  // namespace vantorel::collector
