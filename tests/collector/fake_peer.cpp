/*
 * Listens on a Unix stream socket in a temp folder and plays a script to each client that
 * connects. One thread accepts and counts connections, and hands each descriptor to a detached
 * thread that runs the script on a PeerConn and then closes it. Requests and the number of live
 * threads are guarded by one mutex, while the other counters are atomics. Shutdown depends on its
 * order: stop the accept loop, join it, wait for the live threads, then release the descriptors
 * and the folder.
 */
#include "collector/fake_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vantorel::testing {

std::string PeerConn::ReadRequest(int timeoutMs) {
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout applies to each wait, not to the whole request.
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // Noted even when nothing arrived, so a silent client leaves an empty entry.
  peer_.NoteRequest(got);
  return got;
}

bool PeerConn::ClientHalfClosesWithin(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // Zero means end of stream. Peeking leaves pending bytes in place for a later read.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void PeerConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client went away; the script just ends
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PeerConn::WaitForClose(int timeoutMs) {
  char buf[256];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
  }
}

void PeerConn::Reset() {
  // Wait for the request to arrive but leave it unread; without unread bytes the close would look
  // like a normal end.
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, 2000);
  Close();
}

void PeerConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, as the connection thread closes again after the script.
  fd_ = -1;
}

FakePeer::FakePeer(Script script, int backlog) : script_(std::move(script)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-peer-XXXXXX";
  // mkdtemp fills in the X characters in place, so it needs a writable buffer.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  path_ = dir_ + "/syslog-ng.ctl";

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, backlog) != 0 || ::pipe(stopPipe_) != 0) {
    throw std::runtime_error("fake peer: cannot listen on " + path_);
  }
  // Started last, when the fields it reads are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakePeer::~FakePeer() {
  (void)!::write(stopPipe_[1], "x", 1);
  acceptor_.join();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

std::vector<std::string> FakePeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakePeer::NoteRequest(std::string request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

void FakePeer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over waiting clients.
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    int now = ++open_;
    int seen = maxOpen_.load();
    // Raises the maximum only if it grew; a failed exchange reloads seen and tries again.
    while (now > seen && !maxOpen_.compare_exchange_weak(seen, now)) {
    }
    {
      // Counted before the thread starts, so the destructor cannot miss it after the join.
      std::lock_guard lock(mu_);
      ++live_;
    }
    // Detached, so a long run (the benchmark) does not pile up finished
    // threads; the destructor waits for live_ to drop to zero instead.
    std::thread([this, fd] {
      PeerConn conn(*this, fd);
      script_(conn);
      // Lowered before closing, so a client that reconnects on seeing the close is not counted as
      // two at once.
      --open_;
      conn.Close();
      std::lock_guard lock(mu_);
      // Notified under the lock, so the destructor cannot destroy idle_ during the call.
      if (--live_ == 0) idle_.notify_all();
    }).detach();
  }
}

FakePeer::Script SyslogNGLikeScript(std::string rows, bool checkHalfClose) {
  return [rows = std::move(rows), checkHalfClose](PeerConn& c) {
    std::string req = c.ReadRequest();
    if (checkHalfClose && c.ClientHalfClosesWithin(50)) c.peer().NoteHalfClose();
    if (req != "STATS CSV\n") return;  // newer syslog-ng: no reply at all
    std::string answer(kStatsHeader);
    answer += rows;
    // The rows go out as given, so each must bring its own line feed.
    answer += ".\n";
    c.Send(answer);
    c.WaitForClose();
  };
}

}  // namespace vantorel::testing
