// The outside reference for a scrape: a plain client that sends "STATS CSV"
// to a control socket and reads the answer to its "." line (64 KiB blocking
// reads, no parsing), a given number of times back to back. It prints the
// milliseconds the queries took, by its own clock, as curl's time_total is
// taken by curl's.
//
// Usage: raw_stats SOCKET [QUERIES]   (default 7)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Query(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, "STATS CSV\n", 10, MSG_NOSIGNAL) == 10;
  static char buf[1 << 16];
  char tail[3] = {0, 0, 0};  // the last three bytes seen
  bool done = false;
  while (ok && !done) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = n > 3 ? n - 3 : 0; i < n; ++i) {
      tail[0] = tail[1];
      tail[1] = tail[2];
      tail[2] = buf[i];
    }
    done = tail[0] == '\n' && tail[1] == '.' && tail[2] == '\n';
  }
  ::close(fd);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: raw_stats SOCKET [QUERIES]\n");
    return 2;
  }
  const int queries = argc > 2 ? std::atoi(argv[2]) : 7;
  const auto start = std::chrono::steady_clock::now();
  for (int q = 0; q < queries; ++q) {
    if (!Query(argv[1])) {
      std::fprintf(stderr, "raw_stats: query %d failed\n", q + 1);
      return 1;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(took).count());
  return 0;
}
