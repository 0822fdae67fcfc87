// The tests' scripted control socket as a process of its own, for the
// benchmarks written as scripts: it serves a generated listing of the given
// number of rows to every "STATS CSV" query, prints the socket's path on
// one line, and runs until SIGTERM or SIGINT (its temp folder goes with it).
//
// Usage: stats_peer ROWS
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "collector/fake_peer.hpp"
#include "generated_rows.hpp"

namespace {
volatile sig_atomic_t stopped = 0;
}

int main(int argc, char** argv) {
  if (argc != 2 || std::atol(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: stats_peer ROWS\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopped = 1; };
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  // Blocked here and in the peer's threads (which inherit the mask), so the
  // signal reaches only the sigsuspend below and cannot slip in before it.
  sigset_t blocked, open;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ::sigprocmask(SIG_BLOCK, &blocked, &open);
  vantorel::testing::FakePeer peer(vantorel::testing::SyslogNGLikeScript(
      vantorel::bench::GeneratedRows(static_cast<size_t>(std::atol(argv[1])))));
  std::printf("%s\n", peer.path().c_str());
  std::fflush(stdout);
  // The peer's own threads serve; this one waits for the signal, and the
  // peer's destructor removes its folder.
  while (!stopped) ::sigsuspend(&open);
  return 0;
}
