// Who may use the server, as the web configuration file says: TLS and its
// contexts, the request rate limit, the configured response headers and
// basic authentication, applied the way Prometheus exporters apply them.
//
// The file is read at start (a bad file stops the start-up). Afterwards a
// stat of it per request and per handshake notices a change, and only a
// change re-reads it: users and headers take effect on the next request,
// certificates and the TLS policy on the next handshake. A file that breaks
// at run time fails closed: requests get 500 and handshakes fail, logged
// once per change. Whether TLS is on, and the rate limit, are fixed at start.
//
// Ownership: made once by the start-up thread, lives until the process
// ends. Thread safety: Serve and the TLS provider may be called by any
// number of I/O threads at once; reloading is serialised inside.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "app/auth.hpp"
#include "app/tls_context.hpp"
#include "config/web_config.hpp"
#include "http/server.hpp"
#include "http/types.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace vantorel::app {

// The toolkit's request limit: rate 1/interval, a bucket of `burst` that
// starts full; burst 0 refuses everything. Time is read from the caller.
class RequestRate {
 public:
  RequestRate(int64_t intervalNs, int64_t burst);
  bool Allow(int64_t nowNs);

 private:
  const double intervalNs_;
  const double burst_;
  util::Mutex mu_;
  double tokens_ VANTOREL_GUARDED_BY(mu_);
  int64_t last_ VANTOREL_GUARDED_BY(mu_) = 0;
  bool started_ VANTOREL_GUARDED_BY(mu_) = false;
};

class WebAccess {
 public:
  // Reads and checks the file, building a TLS context once when TLS is on
  // (so a certificate that does not load stops the start-up too).
  static Result<std::unique_ptr<WebAccess>> Load(const std::string& path);

  bool TlsEnabled() const { return tlsAtStart_; }
  bool Http2() const { return http2AtStart_; }
  bool HasUsers();

  // The TLS provider for the HTTP server.
  http::TlsOptions Tls();

  // Applies the file to one request. `next` gets the reply (carrying the
  // configured headers) when the request may go on to the rest of the
  // checks and the routes; it may run on the authentication thread. Every
  // other outcome is answered here.
  void Serve(const http::Request& req, http::Reply reply, std::function<void(http::Reply)> next);

 private:
  struct State {
    config::WebConfig cfg;
    std::shared_ptr<const UserTable> users;
    std::string error;  // non-empty: the file is broken now
  };
  struct Signature {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtim{};
    timespec ctim{};
    bool operator==(const Signature& o) const;
  };
  static Signature Stat(const std::string& path);
  static std::shared_ptr<const State> Read(const std::string& path);

  explicit WebAccess(std::string path) : path_(std::move(path)) {}
  std::shared_ptr<const State> Current();

  const std::string path_;
  bool tlsAtStart_ = false;
  bool http2AtStart_ = true;
  std::unique_ptr<RequestRate> rate_;  // fixed at start; null: no limit
  TlsContextSource contexts_;

  util::Mutex mu_;
  Signature seen_ VANTOREL_GUARDED_BY(mu_);
  std::shared_ptr<const State> state_ VANTOREL_GUARDED_BY(mu_);
};

}  // namespace vantorel::app
