// The HTTP/1.1 server: one listener, keep-alive connections served by I/O
// threads (one per two CPUs the process may run on, each with its own
// context; one connection set, with a count per thread), requests on one
// connection answered in order.
// Request bodies are read and dropped, headers are accepted up to 1 MiB.
// Handlers may reply from any thread.
//
// Lifecycle: ListenAndServe blocks on the calling thread until Shutdown
// (the "closed" outcome, a success) or until the listener cannot be opened
// (a failure with the system's text, e.g. "listen tcp 0.0.0.0:9068: bind:
// address already in use"). Shutdown may be called from another thread, at
// any time, also before ListenAndServe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/listen_address.hpp"
#include "http/request_target.hpp"
#include "http/types.hpp"
#include "util/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vantorel::http {

// TLS for every connection of a server. The TLS state of a connection is
// made only when its first byte arrives: a client that connects and sends
// nothing costs no more than on plain HTTP. A first byte that cannot start
// a TLS handshake (a plain-HTTP request) is answered "400 Bad Request"
// with "Client sent an HTTP request to an HTTPS server." and closed.
struct TlsOptions {
  // Called on an I/O thread for each new handshake; must not block for
  // long (a stat per file, not a parse). Null: the handshake fails. The
  // context must not be changed once handed out; a connection keeps its
  // own reference for as long as it lives.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> context;
  // Connections holding TLS state at most; at the cap, the one idle the
  // longest is closed to make room, so a flood cannot lock a scraper out.
  size_t maxConnections = 1024;
};

class Server {
 public:
  Server(std::string address, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Address() const;

  // Where failures that no request answers for go (an I/O thread caught
  // one and went on). Set before ListenAndServe.
  void SetErrorLog(std::function<void(const std::string&)> log);

  // Where conditions the server rides out are reported (out of descriptors:
  // once per episode, with the count of open connections). Set before
  // ListenAndServe.
  void SetWarningLog(std::function<void(const std::string&)> log);

  // Serves TLS instead of plain HTTP. Set before ListenAndServe.
  void SetTls(TlsOptions tls);

  // Success means the server was shut down.
  Result<void> ListenAndServe();

  // Stops accepting, closes idle connections and waits for requests in
  // progress until the deadline; fails with code DeadlineExceeded ("context
  // deadline exceeded") when some were still running then.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  static constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

 private:
  Result<void> Listen();

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::http
