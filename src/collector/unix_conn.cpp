/*
 * Carries a request and its reply over a UNIX stream socket under one absolute deadline. Dial
 * yields the connection, and a deadline set afterwards governs Write and Read, which look at the
 * clock before each system call. Write sends without blocking and waits in poll when the socket is
 * full, while Read blocks in recv under a receive timeout kept in step with the deadline.
 * ReadLineSlow refills the line buffer through Read when the inline readers find no line feed.
 */
#include "collector/unix_conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace vantorel::collector {

Result<UnixConn> UnixConn::Dial(const std::string& path) {
  // The error number comes in as an argument, so it is taken before building the text or closing
  // the descriptor can change errno.
  auto fail = [&](std::string_view op, int err) {
    return Fail("dial unix " + path + ": " + SysError(op, "", err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel would silently cut such a path short and connect elsewhere.
  if (path.size() > sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return fail("connect", EINVAL);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length counts the path bytes without a terminating NUL, because a path that fills sun_path
  // exactly leaves no room for one.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  // The connection owns the descriptor from here on, so the failure returns below close it.
  UnixConn conn(fd, path);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("connect", errno);
  // Clears O_NONBLOCK, so later reads block. Close-on-exec is a descriptor flag, not a status
  // flag, and stays set.
  if (::fcntl(fd, F_SETFL, 0) != 0) return fail("fcntl", errno);
  return conn;
}

Result<void> UnixConn::SetDeadline(Clock::time_point deadline) {
  if (!fd_.valid()) return Fail("set deadline: use of closed network connection");
  // The socket itself is not touched; the next Read adjusts its receive timeout.
  deadline_ = deadline;
  return {};
}

Error UnixConn::OpError(std::string_view op, int err) const {
  std::string msg(op);
  msg += " unix @->";
  msg += path_;
  msg += ": ";
  if (err == ETIMEDOUT) {
    msg += "i/o timeout";
  } else {
    msg += SysError(op, "", err);
  }
  return Error{std::move(msg)};
}

Result<void> UnixConn::Wait(short events, std::string_view op) {
  for (;;) {
    auto now = Clock::now();
    // A poll that timed out or was interrupted comes back here, so the deadline alone decides when
    // to give up.
    if (now >= deadline_) return std::unexpected(OpError(op, ETIMEDOUT));
    int timeoutMs = -1;
    if (deadline_ != Clock::time_point::max()) {
      // Rounded up, since 0.4 ms left would otherwise become a timeout of 0 and the loop would
      // spin. The cap keeps the value within int; a longer wait simply takes another round.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      timeoutMs = static_cast<int>(std::min<long long>(left, 1'000'000'000));
    }
    pollfd p{fd_.get(), events, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(OpError(op, errno));
  }
}

Result<void> UnixConn::ArmReadTimeout(Clock::time_point now) {
  using std::chrono::microseconds;
  microseconds want{0};
  if (deadline_ != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<microseconds>(deadline_ - now);
    // With the deadline 5 s away the first read sets 5 s. A read starting 1 ms later would end 1
    // ms late, within the 2 ms slack, so no call is made; one starting 3 ms later sets 4.997 s.
    const bool armedInTime =
        readTimeout_.count() > 0 && now + readTimeout_ <= deadline_ + kTimeoutSlack;
    if (armedInTime) return {};
    // At least 1 µs, because the kernel takes a zero timeout as none at all. If the deadline has
    // been lifted, want stays 0 and removes the old timeout.
    want = std::clamp(left, microseconds{1}, microseconds{std::chrono::hours(24 * 365)});
  } else if (readTimeout_.count() == 0) {
    return {};
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(want.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(want.count() % 1'000'000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(OpError("read", errno));
  }
  // Recorded only after the call succeeded, so the field never claims a timeout the socket does
  // not have.
  readTimeout_ = want;
  return {};
}

Result<void> UnixConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A deadline already past fails the call even when the socket could take
    // the bytes: the deadline bounds the whole exchange.
    if (Clock::now() >= deadline_) return std::unexpected(OpError("write", ETIMEDOUT));
    // The socket is in blocking mode after Dial, so MSG_DONTWAIT is what keeps a full send buffer
    // from holding the call past the deadline.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(OpError("write", errno));
    if (auto w = Wait(POLLOUT, "write"); !w) return w;
  }
  return {};
}

// n must be above 0: with no room recv can only return 0, which callers take for the end of the
// stream.
Result<size_t> UnixConn::Read(char* buf, size_t n) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline_) return std::unexpected(OpError("read", ETIMEDOUT));
    if (auto armed = ArmReadTimeout(now); !armed) return std::unexpected(armed.error());
    ssize_t got = ::recv(fd_.get(), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    // EAGAIN: the timeout ran out; the loop tells whether the deadline has.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(OpError("read", errno));
  }
}

Result<std::string_view> LineReader::ReadLineSlow() {
  bool spilled = false;
  // This ends the life of a view returned from long_ by the previous call.
  long_.clear();
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.get() + start_;
      const size_t avail = end_ - start_;
      if (const void* nl = std::memchr(begin, '\n', avail)) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1;
        start_ += len;
        // A line found whole after a refill is handed out in place, without a copy.
        if (!spilled) return std::string_view(begin, len);
        long_.append(begin, len);
        return std::string_view(long_);
      }
      // The tail moves to long_ so the whole buffer is free for the next read. With "abc" buffered
      // and "def\nxyz" arriving, the result is "abcdef\n" and "xyz" stays for the next call.
      long_.append(begin, avail);
      spilled = true;
    }
    start_ = end_ = 0;
    auto got = conn_.Read(buf_.get(), kBufferSize);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return Fail("EOF");
    end_ = *got;
  }
}

}  // namespace vantorel::collector
