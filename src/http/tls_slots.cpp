#include "http/tls_slots.hpp"

#include <boost/asio/post.hpp>

namespace vantorel::http {

bool TlsSlots::Take(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> victim;
  {
    util::MutexLock lock(mu_);
    if (idle_.size() + busy_.size() >= max_) {
      if (idle_.empty()) return false;
      // Its place goes to c: no allocation, so nothing can fail half-way.
      victim = idle_.front();
      victim->tlsSlot.held = false;
      idle_.front() = c;
      idle_.splice(idle_.end(), idle_, idle_.begin());
    } else {
      idle_.push_back(c);
    }
    c->tlsSlot.held = true;
    c->tlsSlot.idle = true;
    c->tlsSlot.pos = std::prev(idle_.end());
  }
  if (victim) {
    try {
      // Closed on its own thread; its coroutine then ends. Should the post
      // fail, the victim still ends at its next request (Busy says so).
      auto& sock = victim->socket;
      boost::asio::post(sock.get_executor(), [victim = std::move(victim)] { victim->Close(); });
    } catch (...) {
    }
  }
  return true;
}

void TlsSlots::Idle(Conn& c) {
  util::MutexLock lock(mu_);
  if (!c.tlsSlot.held || c.tlsSlot.idle) return;
  idle_.splice(idle_.end(), busy_, c.tlsSlot.pos);
  c.tlsSlot.idle = true;
}

bool TlsSlots::Busy(Conn& c) {
  util::MutexLock lock(mu_);
  if (!c.tlsSlot.held) return false;
  if (c.tlsSlot.idle) busy_.splice(busy_.end(), idle_, c.tlsSlot.pos);
  c.tlsSlot.idle = false;
  return true;
}

void TlsSlots::Give(Conn& c) {
  List gone;  // the last reference to c may go with it: outside the lock
  util::MutexLock lock(mu_);
  if (!c.tlsSlot.held) return;
  c.tlsSlot.held = false;
  gone.splice(gone.end(), c.tlsSlot.idle ? idle_ : busy_, c.tlsSlot.pos);
}

size_t TlsSlots::Held() {
  util::MutexLock lock(mu_);
  return idle_.size() + busy_.size();
}

}  // namespace vantorel::http
