// A scripted stand-in for syslog-ng's control socket, for what a real
// daemon cannot be made to do on demand (silence, late headers, resets,
// malformed rows, huge listings). Each accepted connection runs the script
// on a thread of its own. Also used by the scrape benchmark.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::testing {

class FakePeer;

// One accepted connection as the script sees it.
class PeerConn {
 public:
  PeerConn(FakePeer& peer, int fd) : peer_(peer), fd_(fd) {}
  int fd() const { return fd_; }
  FakePeer& peer() const { return peer_; }
  // Reads up to and including the first line feed (or until the client
  // stops sending for the given time) and notes it as the connection's
  // request. Returns the bytes read.
  std::string ReadRequest(int timeoutMs = 2000);
  // Whether the client shuts its writing side within the time.
  bool ClientHalfClosesWithin(int timeoutMs);
  void Send(std::string_view bytes);
  // Waits until the client closes its side (or the time passes).
  void WaitForClose(int timeoutMs = 5000);
  // Closes at once while the client's request is still unread, which the
  // client sees as a reset ("connection reset by peer") once it has read
  // what was sent. Call it without ReadRequest.
  void Reset();
  void Close();

 private:
  FakePeer& peer_;
  int fd_;
};

class FakePeer {
 public:
  using Script = std::function<void(PeerConn&)>;

  // Listens on a fresh socket in a temp folder of its own.
  explicit FakePeer(Script script, int backlog = 64);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& path() const { return path_; }
  // Requests as read by ReadRequest, one per connection, in arrival order.
  std::vector<std::string> requests() const;
  int connections() const { return accepted_.load(); }
  // Most connections that were open at one time.
  int maxConcurrent() const { return maxOpen_.load(); }
  // Whether any client half-closed (shut down its writing side) after its
  // request while the script still had the answer to send.
  bool sawHalfClose() const { return halfClose_.load(); }

  void NoteRequest(std::string request);
  void NoteHalfClose() { halfClose_ = true; }

 private:
  void AcceptLoop();

  Script script_;
  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::condition_variable idle_;
  int live_ = 0;  // connection threads still running, under mu_
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> maxOpen_{0};
  std::atomic<bool> halfClose_{false};
};

// The answer of a syslog-ng that knows the CSV format: the header, the rows
// and the "." line for "STATS CSV\n"; for a bare "STATS" it closes without a
// word, as syslog-ng 4.10 and later do (there the whole daemon aborts).
// Like syslog-ng it keeps the connection open after the "." line until the
// client closes. With checkHalfClose the script first gives the client 50 ms
// to half-close, and notes it if it does.
FakePeer::Script SyslogNGLikeScript(std::string rows, bool checkHalfClose = false);

// The header line real syslog-ng sends.
inline constexpr std::string_view kStatsHeader =
    "SourceName;SourceId;SourceInstance;State;Type;Number\n";

}  // namespace vantorel::testing
