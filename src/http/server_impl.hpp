// What the server's lifecycle (server.cpp: listening, the accept loop, the
// I/O threads, the graceful shutdown) keeps. The connections
// (connection.cpp) see only their ConnectionEnv. Internal to http/.
// Thread safety: the fields under mu are guarded by it; a Conn is touched
// only on its own I/O thread; shutdown may be read anywhere.
#pragma once

#include "http/asio.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "http/connection.hpp"
#include "http/listen_address.hpp"
#include "http/server.hpp"
#include "http/tls_slots.hpp"
#include "util/mutex.hpp"

namespace vantorel::http {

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
  std::vector<std::unique_ptr<asio::io_context>> iocs;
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
  std::function<void(const std::string&)> warningLog;
  std::optional<TlsOptions> tls;
  std::optional<TlsSlots> tlsSlots;
  ConnectionEnv env;

  // The steps of Listen, in order.
  Result<void> AddFirstContext(std::string_view shown);
  Result<void> OpenListener(const ListenEndpoint& where);
  void AddContexts();
  Result<void> StartIoThreads(std::string_view shown);
  Result<void> StartAccepting(std::string_view shown);
  void AwaitAcceptDone();
  Result<void> Abandon(Error err);

  void AddContext();
  void SpawnAcceptLoop();
  void RestartAcceptLoop(std::chrono::milliseconds backoff);
  void EndAccepting();
  void ReportShortOfDescriptors(int err) noexcept;
  asio::awaitable<void> AcceptLoop();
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

// I/O threads for the CPUs this process may run on.
unsigned IoThreadCount();

}  // namespace vantorel::http
