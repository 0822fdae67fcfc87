// Making a split stream arrive split: the targets that send their input in
// pieces wait until the reading side (a thread of the same process) has
// taken each piece out of its socket before sending the next, so the reader
// really sees the pieces apart instead of whatever the scheduler gathered.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vantorel::fuzz {

// The descriptor in this process whose peer address is `addr` (the other
// end of a connection made from `addr`), or -1 when there is none within
// the time (the reader has not accepted yet, or has closed).
inline int FindPeerOf(const sockaddr_storage& addr, socklen_t len, int except,
                      std::chrono::microseconds patience = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + patience;
  do {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd == except) continue;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && plen == len &&
          std::memcmp(&peer, &addr, len) == 0) {
        return fd;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

// Waits until nothing is left unread on the descriptor, or the reader has
// stopped reading for a while (it may be done with the connection).
inline void WaitDrained(int fd, std::chrono::microseconds patience = std::chrono::milliseconds(5)) {
  if (fd < 0) return;
  const auto end = std::chrono::steady_clock::now() + patience;
  int unread = 0;
  while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
}

}  // namespace vantorel::fuzz
