// The cap on connections holding TLS state (an SSL object and its record
// buffers, about 70 KiB each). A connection takes a slot when its TLS
// stream is made and gives it back when it ends. It is idle while in the
// handshake or waiting between requests; at the cap, a new connection
// takes the slot of the one idle the longest, which is closed. A
// connection in the middle of a request keeps its slot; when every slot is
// held by one, the new connection is refused (the caller closes it): its
// client retries, as a scraper does at its next scrape, while waiting would
// need an unbounded queue and would grant nothing more against clients
// that stall mid-request.
// Thread safety: every member may be called from any I/O thread; one lock
// guards the lists and every Conn's tlsSlot.
// Failure: Take may throw (out of memory); nothing is taken then.
#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include "http/connection.hpp"
#include "util/mutex.hpp"

namespace vantorel::http {

class TlsSlots {
 public:
  explicit TlsSlots(size_t max) : max_(max == 0 ? 1 : max) {}

  // A slot for c, counted idle. False: every slot is held by a connection
  // in the middle of a request.
  bool Take(const std::shared_ptr<Conn>& c);
  // Between requests. No effect once the slot was taken away.
  void Idle(Conn& c);
  // A request begins. False: the slot was taken away; the connection must
  // close (its socket is being closed anyway).
  bool Busy(Conn& c);
  // The connection ends.
  void Give(Conn& c);

  size_t Held();

 private:
  using List = std::list<std::shared_ptr<Conn>>;
  const size_t max_;
  util::Mutex mu_;
  // Both in the order they got there: the front of idle_ waited longest.
  List idle_ VANTOREL_GUARDED_BY(mu_);
  List busy_ VANTOREL_GUARDED_BY(mu_);
};

}  // namespace vantorel::http
