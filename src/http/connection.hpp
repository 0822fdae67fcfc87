// One connection of the server: its socket and where it is served
// (Conn), what it needs of the server (ConnectionEnv), and the coroutine
// that serves it (RunConnection), plain or TLS. Internal to http/.
// Thread safety: a Conn is touched only on its own I/O thread (its home
// context), except the TLS slot, which TlsSlots guards. The env is shared
// by every connection and only read.
// Failure: RunConnection never throws; whatever goes wrong with one
// connection closes that connection only.
#pragma once

#include "http/asio.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "http/types.hpp"

namespace vantorel::http {

class TlsSlots;

struct Conn {
  Conn(Tcp::socket s, size_t h);
  Tcp::socket socket;  // under TLS too: the stream is made over it
  const size_t home;   // the I/O thread (and context) it is served on
  std::string ends;    // local->remote
  // Waiting for the first byte of a request (or, under TLS, in the
  // handshake): a shutdown may drop it then.
  bool idle = true;
  // Under TLS, once the stream is made: its place in TlsSlots, guarded by
  // that object's lock.
  struct TlsSlot {
    bool held = false;  // false again once the cap took it away
    bool idle = true;   // which of the two lists pos is in
    std::list<std::shared_ptr<Conn>>::iterator pos;
  } tlsSlot;

  // Closes the socket, which ends whatever the connection awaits.
  void Close() {
    boost::system::error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  }
};

// What a connection uses of its server, and nothing more. Lives as long as
// the server's I/O threads.
struct ConnectionEnv {
  Handler handler;
  const std::atomic<bool>* shutdown = nullptr;
  // Takes the connection out of the server's set; called once, last.
  std::function<void(const std::shared_ptr<Conn>&)> forget;
  // Failures no request answers for.
  std::function<void(std::string_view)> errorLog;
  // Null: plain HTTP.
  const TlsOptions* tls = nullptr;
  TlsSlots* tlsSlots = nullptr;
};

// Serves the connection until it closes, then closes its socket and calls
// env.forget. Runs on the connection's own I/O thread.
boost::asio::awaitable<void> RunConnection(std::shared_ptr<Conn> c, const ConnectionEnv& env);

}  // namespace vantorel::http
