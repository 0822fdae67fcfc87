// Descriptor helpers: an owning descriptor, whole writes, bounded whole
// reads and an existence check. Failures come back as errno values so each
// caller words them as its messages need.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace vantorel::util {

// Owns one descriptor (or none, -1) and closes it when destroyed.
// Movable, not copyable; one thread at a time.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and returns close's errno, 0 on success. The descriptor is
  // let go even when close fails: retrying could close someone else's.
  int Close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted and partial writes. Returns 0,
// or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes);

// Bounds for ReadAll, so an endless source (/dev/zero, a pipe that never
// closes) cannot exhaust memory.
struct ReadLimits {
  size_t maxBytes = std::numeric_limits<size_t>::max();
  size_t maxLine = std::numeric_limits<size_t>::max();  // bytes between "\n"s
};

struct ReadFailure {
  enum class Kind { System, TooLarge, LineTooLong };
  Kind kind;
  int err;  // the read's errno for System, EFBIG for TooLarge, 0 else
};

// Reads fd to its end, retrying interrupted reads.
std::expected<std::string, ReadFailure> ReadAll(int fd, ReadLimits limits = {});

// Whether stat(2) succeeds on the path.
bool Exists(const std::string& path);

}  // namespace vantorel::util
