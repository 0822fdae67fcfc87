/*
 * Wraps descriptor calls so that ownership, interrupted calls and short transfers are dealt with
 * in one place. Moving an Fd leaves -1 behind, so only the new owner closes the number. WriteAll
 * and ReadAll borrow a plain descriptor and leave it open, and ReadAll tests its bounds on a piece
 * before keeping it.
 */
#include "util/fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vantorel::util {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Emptied before close runs, so the destructor finds -1 whatever close returns.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::expected<std::string, ReadFailure> ReadAll(int fd, ReadLimits limits) {
  using Kind = ReadFailure::Kind;
  std::string out;
  // Room for a regular file at once, but never more than the bounds allow
  // (an unbounded read of a huge sparse file must still fail by its line
  // bound, not here).
  constexpr size_t kMaxReserve = size_t{1} << 20;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min({static_cast<size_t>(st.st_size), limits.maxBytes, kMaxReserve}) + 1);
  }
  // Kept across reads, as a line may span several pieces.
  size_t lineLength = 0;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{Kind::System, errno});
    }
    if (got == 0) break;
    const std::string_view piece(buf, static_cast<size_t>(got));
    if (out.size() + piece.size() > limits.maxBytes) {
      return std::unexpected(ReadFailure{Kind::TooLarge, EFBIG});
    }
    if (limits.maxLine != std::numeric_limits<size_t>::max()) {
      for (const char c : piece) {
        // With maxLine = 3, "abc" and its newline pass, while "abcd" fails at the d.
        lineLength = c == '\n' ? 0 : lineLength + 1;
        if (lineLength > limits.maxLine) return std::unexpected(ReadFailure{Kind::LineTooLong, 0});
      }
    }
    out.append(piece);
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a dangling one counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vantorel::util
