// What the server's two halves share: the lifecycle (server.cpp: listening,
// the accept loop, the I/O threads, the graceful shutdown) and the
// connections (connection.cpp: one coroutine per connection reading
// requests and writing answers in order). Internal to http/.
// Thread safety: the fields under mu are guarded by it; a Conn is touched
// only on its own I/O thread; shutdown may be read anywhere.
#pragma once

#include <utility>  // before Asio: its awaitable header misses it

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/listen_address.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"
#include "util/mutex.hpp"

namespace vantorel::http {

struct Conn {
  Conn(Tcp::socket s, size_t h);
  Tcp::socket socket;
  const size_t home;  // the I/O thread (and context) it is served on
  std::string ends;   // local->remote
  // Waiting for the first byte of a request: a shutdown may drop it then.
  // Only touched on the connection's I/O thread.
  bool idle = true;
};

struct Server::Impl {
  Impl(std::string a, Handler h) : address(std::move(a)), handler(std::move(h)) {}

  std::string address;
  Handler handler;

  // One io_context per I/O thread, each run by its thread alone, so all
  // work for a connection (its coroutine, replies and shutdown posted from
  // elsewhere) runs on one thread, in order, without a strand. A context
  // shared by several threads hands every wake-up from one to another,
  // which cost more than half of a small request's time. The listener is on
  // the first; a new connection goes to the thread serving the fewest, the
  // first of them on a tie, so a single scraper's connection keeps to one
  // thread and the others stay cold.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::optional<Tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  util::Mutex mu;
  util::CondVar cv;
  bool serving VANTOREL_GUARDED_BY(mu) = false;
  bool acceptDone VANTOREL_GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<Conn>> conns VANTOREL_GUARDED_BY(mu);
  std::vector<size_t> connsPerThread VANTOREL_GUARDED_BY(mu);
  std::atomic<bool> shutdown{false};
  // Set before serving starts, then only read.
  std::function<void(const std::string&)> errorLog;

  // Malformed: the framing is broken (answered 400); Failed: the peer is gone.
  enum class BodyEnd { Done, TooLong, Malformed, Failed };

  void StartAccepting();
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  boost::asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  boost::asio::awaitable<BodyEnd> ReadBody(Conn& c, beast::flat_buffer& buf, RequestParser& parser);
  void Forget(const std::shared_ptr<Conn>& c) {
    util::MutexLock lock(mu);
    if (conns.erase(c) != 0) --connsPerThread[c->home];
    cv.NotifyAll();
  }
  void ReportError(std::string_view what) noexcept {
    try {
      if (errorLog) errorLog(fmt::format("HTTP I/O thread: {}; serving on", what));
    } catch (...) {
    }
  }
  size_t QuietestThread() {
    util::MutexLock lock(mu);
    return static_cast<size_t>(std::min_element(connsPerThread.begin(), connsPerThread.end()) -
                               connsPerThread.begin());
  }
};

}  // namespace vantorel::http
