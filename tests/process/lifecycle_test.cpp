// Runs the built binary through start-up, serving and the stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// Positions of the texts in order; fails on the first one missing or out of order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    const size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << text;
    at = found + p.size();
  }
}

class StopBySignal : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(StopBySignal, LogsTheStopSequenceAndExitsZero) {
  const auto& [sig, word] = GetParam();
  // Signalled as soon as the start-up line shows, before the port may even
  // accept: the stop must still be the graceful one.
  RunningExporter e({.wait = WaitFor::kLine});
  ASSERT_TRUE(e.ready());
  EXPECT_EQ(e.SignalAndWait(sig), 0);
  EXPECT_EQ(e.process().Stdout(), "Listening and serving vantorel on [http://127.0.0.1:" +
                                      std::to_string(e.port()) + "]\nShutting down server...");
  const std::string log = e.Log();
  // Signals are held back until the start-up lines are written, so the whole
  // log has a fixed order however early the signal comes.
  ExpectInOrder(log,
                {"Server is running on 127.0.0.1:" + std::to_string(e.port()),
                 "vantorel sucessfully setup. SetUp running.", "Runing  vantorel",
                 "service received signal: " + word, "Stopping Server", "Shutting down server...",
                 "Server gracefully stopped", "Exit exporter server completed"});
  // Callers' files as the build recorded them: relative to the project.
  EXPECT_NE(log.find("Z  [src/app/server.cpp:"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal,
                         ::testing::Values(std::make_pair(SIGINT, std::string("interrupt")),
                                           std::make_pair(SIGTERM, std::string("terminated"))));

TEST(Lifecycle, AddressInUseEndsWithStatusOne) {
  RunningExporter first;
  ASSERT_TRUE(first.ready());

  RunningExporter second({.port = first.port(), .wait = WaitFor::kNothing});
  EXPECT_EQ(second.process().Wait(), 1);
  const std::string want =
      "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use";
  EXPECT_TRUE(second.process().Stderr().ends_with(want + "\n")) << second.process().Stderr();
  ExpectInOrder(second.Log(),
                {"ListenAndServe Error: " + want + "\n\n", "Run error: " + want, "Stopping Server",
                 "Server gracefully stopped", "Exit exporter server completed"});
}

TEST(Lifecycle, RunningOutOfDescriptorsWhileStartingToListenIsAListenerFailure) {
  // Enough for start-up and the log file, too few for the listener's set-up.
  RunningExporter e({.wrapper = {"prlimit", "--nofile=7:7", "--"}, .wait = WaitFor::kNothing});
  EXPECT_EQ(e.process().Wait(), 1);
  const std::string err = e.process().Stderr();
  ASSERT_TRUE(err.ends_with(": too many open files\n")) << err;
  const std::string msg = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_TRUE(msg.starts_with("listen tcp 127.0.0.1:" + std::to_string(e.port()) + ": ")) << msg;
  ExpectInOrder(e.Log(),
                {"ListenAndServe Error: " + msg + "\n", "Run error: " + msg, "Stopping Server",
                 "Server gracefully stopped", "Exit exporter server completed"});
}

// Short of descriptors anywhere in the start-up or while serving: the
// listener fails (status 1) or serves as far as its descriptors go (status
// 0); a connection accepted then must not take the process down, and the
// stop runs to its end either way.
TEST(Lifecycle, ShortOfDescriptorsTheStopStillRunsToItsEnd) {
  for (int limit = 8; limit <= 16; ++limit) {
    for (const bool request : {false, true}) {
      SCOPED_TRACE("--nofile=" + std::to_string(limit) + (request ? ", a request in flight" : ""));
      const std::string n = std::to_string(limit);
      RunningExporter e(
          {.wrapper = {"prlimit", "--nofile=" + n + ":" + n, "--"}, .wait = WaitFor::kLine});
      ASSERT_TRUE(e.ready());
      std::this_thread::sleep_for(500ms);
      int fd = -1;
      if (request) {
        // Answered or not: what counts is how the process ends.
        fd = Connect(e.port(), 1);
        if (fd >= 0) {
          const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
          (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
          char buf[256];
          (void)::recv(fd, buf, sizeof buf, 0);
        }
      }
      const int status = e.SignalAndWait(SIGTERM);
      if (fd >= 0) ::close(fd);
      EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << e.process().Stderr();
      ExpectInOrder(e.Log(), {"Stopping Server", "Exit exporter server completed"});
    }
  }
}

// Out of descriptors while serving: one warning for the whole episode,
// however often the listener retries, with the count of open connections;
// once some are freed it accepts again.
TEST(Lifecycle, OutOfDescriptorsIsOneWarningAndAcceptingResumes) {
  RunningExporter e({.wrapper = {"prlimit", "--nofile=48:48", "--"}});
  ASSERT_TRUE(e.ready());
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    const int fd = Connect(e.port(), 1);
    if (fd >= 0) fds.push_back(fd);
  }
  const auto warnings = [&] {
    std::vector<std::string> out;
    std::istringstream in(e.Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("too many open files") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  for (int i = 0; i < 100 && warnings().empty(); ++i) std::this_thread::sleep_for(100ms);
  // Long enough for the back-off to reach its second between retries.
  std::this_thread::sleep_for(2500ms);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u) << e.Log();
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  const size_t at = lines[0].find(" connections open");
  ASSERT_NE(at, std::string::npos) << lines[0];
  const long open = std::atol(lines[0].c_str() + lines[0].rfind(' ', at - 1) + 1);
  // Every descriptor but the process's own few is a connection.
  EXPECT_GT(open, 30) << lines[0];
  EXPECT_LT(open, 48) << lines[0];

  for (int fd : fds) ::close(fd);
  EXPECT_EQ(HttpRequest(e.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(e.SignalAndWait(SIGTERM), 0);
  EXPECT_EQ(warnings().size(), 1u);
}

TEST(Lifecycle, SetUpFailuresEndWithStatusOneAndNoListener) {
  struct Case {
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {"metricsPath: /healthz\n", "invalid metrics path \"/healthz\""},
      {"metricsPath: \"\"\n", "invalid metrics path \"\""},
      {"metricsPath: \"/a b\"\n", "invalid metrics path \"/a b\""},
      {"metricsPath: metrics\n", "invalid metrics path \"metrics\""},
  };
  for (const auto& c : cases) {
    RunningExporter e({.yaml = c.extra, .wait = WaitFor::kNothing});
    EXPECT_EQ(e.process().Wait(), 1) << c.extra;
    EXPECT_EQ(e.process().Stdout().find("Listening and serving"), std::string::npos);
    EXPECT_NE(e.process().Stderr().find(c.message), std::string::npos) << e.process().Stderr();
    EXPECT_FALSE(WaitForPort(e.port(), 200ms));
  }
}

TEST(Lifecycle, BadLogSizeFailsSetUpOnStandardError) {
  RunningExporter e({.yaml = "  max_size: 10XB\n", .wait = WaitFor::kNothing});
  EXPECT_EQ(e.process().Wait(), 1);
  const std::string err = e.process().Stderr();
  const std::string msg = "unhandled size name: xb";
  ExpectInOrder(err, {"Parsing log size failed: " + msg, "SetUp error: " + msg,
                      "SetUp error: " + msg, "\n" + msg + "\n"});
  EXPECT_TRUE(err.ends_with("\n" + msg + "\n")) << err;
}

// A control socket that accepts connections and never answers: every STATS
// query then runs into its one-second deadline.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
  }
  ~SilentPeer() { ::close(fd_); }

 private:
  int fd_;
};

TEST(Lifecycle, StopGivesUpOnARequestStillRunningAfterOneSecond) {
  TempDir dir;
  SilentPeer peer(dir.File("silent.ctl"));
  RunningExporter e({.socketPath = dir.File("silent.ctl")});
  ASSERT_TRUE(e.ready());
  std::thread scrape([&] { (void)HttpRequest(e.port(), "GET", "/metrics"); });
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  Process& p = e.process();
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  p.Signal(SIGTERM);  // a second signal during the stop changes nothing
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  scrape.join();
  const std::string log = e.Log();
  ExpectInOrder(log, {"service received signal: terminated", "Stopping Server",
                      "Server shutdown timed out", "Exit exporter server completed"});
  EXPECT_EQ(log.find("service received signal: interrupt"), std::string::npos);
  EXPECT_EQ(log.find("Server gracefully stopped"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::testing
