// The control socket's connection on its own: a write to a closed peer and
// the one deadline that bounds every call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "collector/fake_peer.hpp"
#include "collector/stats.hpp"
#include "collector/unix_conn.hpp"

namespace vantorel::collector {
namespace {

using testing::FakePeer;
using testing::PeerConn;
using testing::SyslogNGLikeScript;
using namespace std::chrono_literals;

TEST(UnixConn, WriteToClosedPeerIsAnErrorNotASignal) {
  FakePeer peer([](PeerConn&) {});
  auto conn = UnixConn::Dial(peer.path());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  // Wait for the peer to have closed its side.
  char c;
  ASSERT_TRUE(conn->SetDeadline(UnixConn::Clock::now() + 5s).has_value());
  ASSERT_EQ(conn->Read(&c, 1).value_or(99), 0u);
  auto w = conn->Write(kStatsRequest);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "write unix @->" + peer.path() + ": write: broken pipe");
}

TEST(UnixConn, DeadlineAlreadyPassedFailsEveryCall) {
  FakePeer peer(SyslogNGLikeScript(""));
  auto conn = UnixConn::Dial(peer.path());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->SetDeadline(UnixConn::Clock::now() - 1ms).has_value());
  auto w = conn->Write(kStatsRequest);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "write unix @->" + peer.path() + ": i/o timeout");
  char buf[8];
  auto r = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "read unix @->" + peer.path() + ": i/o timeout");
}

// Reads block, each bounded by a timeout set from the deadline; a deadline
// brought closer after a read must bound the next one, not the timeout that
// read left on the socket.
TEST(UnixConn, SilenceEndsAtADeadlineBroughtCloser) {
  FakePeer peer([](PeerConn& c) {
    c.ReadRequest();
    c.Send("x");
    c.WaitForClose(20000);
  });
  auto conn = UnixConn::Dial(peer.path());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->SetDeadline(UnixConn::Clock::now() + 30s).has_value());
  ASSERT_TRUE(conn->Write(kStatsRequest).has_value());
  char buf[8];
  ASSERT_EQ(conn->Read(buf, sizeof buf).value_or(0), 1u);
  const auto start = UnixConn::Clock::now();
  ASSERT_TRUE(conn->SetDeadline(start + 200ms).has_value());
  auto r = conn->Read(buf, sizeof buf);
  const auto took = UnixConn::Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "read unix @->" + peer.path() + ": i/o timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace vantorel::collector
