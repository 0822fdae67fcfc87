// A client connection to a UNIX-domain stream socket with one absolute
// deadline for every write and read, and a buffered line reader over it.
// Error texts follow one shape so a user can tell the step and the cause:
//   "dial unix /x.ctl: connect: no such file or directory"
//   "read unix @->/x.ctl: i/o timeout", "write unix @->/x.ctl: write: broken pipe"
//
// Ownership: a UnixConn owns its descriptor and closes it when destroyed.
// Thread safety: one thread at a time per connection and per reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace vantorel::collector {

class UnixConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects without blocking: a full accept queue fails at once (EAGAIN)
  // instead of waiting with the caller's lock held. A path that does not fit
  // sun_path, or that holds a NUL byte, fails with "invalid argument" rather
  // than reaching a truncated path. Once connected, reads block (bounded by
  // the deadline): syslog-ng writes a listing in pieces of about 2 KiB, and
  // a blocking read takes each in one call where a non-blocking one needs
  // three (the read, one that finds nothing, a poll).
  static Result<UnixConn> Dial(const std::string& path);

  UnixConn(UnixConn&& other) noexcept = default;
  UnixConn& operator=(UnixConn&& other) noexcept = default;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;
  ~UnixConn() = default;

  // Absolute deadline for reads and writes alike; never moved by them.
  Result<void> SetDeadline(Clock::time_point deadline);
  // Writes every byte (MSG_NOSIGNAL: a closed peer is an error, not SIGPIPE).
  Result<void> Write(std::string_view bytes);
  // Reads what is there, at most n bytes, waiting for the first; 0 means the
  // peer ended the stream. Against a silent peer the deadline is overrun by
  // up to kTimeoutSlack plus the step of the kernel timer that ends the
  // socket's receive timeout: a wait of 0.26 to 2 s fires on an 8-tick step,
  // which on Debian's 250 Hz kernels is 32 ms (36 ms measured at worst with
  // the tick's own rounding); a 1000 Hz kernel steps by 64 ms there.
  Result<size_t> Read(char* buf, size_t n);

  // How far past the deadline a read's timeout may reach before it is set
  // again: resetting it before every read would cost a call per piece.
  static constexpr std::chrono::milliseconds kTimeoutSlack{2};

 private:
  UnixConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Waits until the descriptor is ready for the events or the deadline passes.
  Result<void> Wait(short events, std::string_view op);
  // Sets the socket's receive timeout so that a read started now ends by the
  // deadline (within kTimeoutSlack), unless the one set already does.
  Result<void> ArmReadTimeout(Clock::time_point now);
  Error OpError(std::string_view op, int err) const;

  util::Fd fd_;
  std::string path_;
  Clock::time_point deadline_ = Clock::time_point::max();
  // The receive timeout set on the socket; zero: none (reads wait for ever).
  std::chrono::microseconds readTimeout_{0};
};

// Reads lines through one 64 KiB buffer: a listing of 100,000 rows comes in
// a few hundred reads rather than thousands. The buffer is on the heap so a
// gathering thread's stack stays small. A line longer than the buffer is
// gathered whole before it is handed on; there is no length limit.
class LineReader {
 public:
  static constexpr size_t kBufferSize = size_t{64} * 1024;

  explicit LineReader(UnixConn& conn)
      : conn_(conn), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

  // The next line with its line feed. The view stays valid until the next
  // call. At the end of the stream the error reads "EOF", and bytes after
  // the last line feed are dropped.
  Result<std::string_view> ReadLine() {
    // The common case, a whole line already in the buffer, inline.
    if (start_ < end_) {
      const char* begin = buf_.get() + start_;
      if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1;
        start_ += len;
        return std::string_view(begin, len);
      }
    }
    return ReadLineSlow();
  }

  // Every whole line now in the buffer as one block, each with its line
  // feed; when there is none, the next line as ReadLine reads it. The view
  // stays valid until the next call. Reading a listing block by block
  // spares a search call per line.
  Result<std::string_view> ReadLines() {
    if (start_ < end_) {
      const char* begin = buf_.get() + start_;
      if (const void* nl = ::memrchr(begin, '\n', end_ - start_)) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1;
        start_ += len;
        return std::string_view(begin, len);
      }
    }
    return ReadLineSlow();
  }

 private:
  Result<std::string_view> ReadLineSlow();

  UnixConn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string long_;  // holds a line that does not fit in the buffer
};

}  // namespace vantorel::collector
