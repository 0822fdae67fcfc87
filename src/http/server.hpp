// The HTTP/1.1 server: one listener, keep-alive connections served by I/O
// threads (one per two cores, each with its own context; one connection set,
// with a count per thread), requests on one connection answered in order.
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

namespace vantorel::http {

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
