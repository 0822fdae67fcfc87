/*
 * Gates requests and TLS handshakes by one parsed copy of the web configuration file, replaced
 * when the file's stat data changes. Load reads it at start and sets up the limiter; after that
 * Current returns a shared, read-only snapshot and re-reads under the mutex when the signature
 * differs. Serve takes a single snapshot per request and passes it through the error check, the
 * limiter, the header wrapper and the password check, in that order. The TLS provider uses the
 * same Current, so handshakes and requests notice the same reloads.
 */
#include "app/web_access.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "log/logger.hpp"

namespace vantorel::app {

RequestRate::RequestRate(int64_t intervalNs, int64_t burst)
    : intervalNs_(static_cast<double>(intervalNs)),
      burst_(static_cast<double>(burst)),
      tokens_(static_cast<double>(burst)) {}

// Refills the bucket for the time since the last call, then takes one token or refuses. With an
// interval of 1 s and an empty bucket, a call after 0.4 s is refused but keeps the 0.4 tokens; one
// 0.7 s later finds 1.1 and passes.
bool RequestRate::Allow(int64_t nowNs) {
  util::MutexLock lock(mu_);
  if (started_ && nowNs > last_) {
    tokens_ = std::min(burst_, tokens_ + static_cast<double>(nowNs - last_) / intervalNs_);
  }
  // Never moves back: threads can arrive with their times out of order, and rewinding would credit
  // the same span twice.
  if (!started_ || nowNs > last_) last_ = nowNs;
  started_ = true;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool WebAccess::Signature::operator==(const Signature& o) const {
  if (ok != o.ok) return false;
  // Two failed stats compare equal, so a file that stays missing is not read and logged again on
  // every request.
  if (!ok) return true;
  return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
         mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec &&
         ctim.tv_nsec == o.ctim.tv_nsec;
}

// stat follows symlinks, so a swap of a symlinked folder (as Kubernetes
// rotates mounted secrets) counts as a change.
WebAccess::Signature WebAccess::Stat(const std::string& path) {
  Signature s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtim = st.st_mtim;
  s.ctim = st.st_ctim;
  return s;
}

std::shared_ptr<const WebAccess::State> WebAccess::Read(const std::string& path) {
  auto st = std::make_shared<State>();
  auto cfg = config::LoadWebConfig(path);
  if (!cfg) {
    st->error = cfg.error().message;
    return st;
  }
  // Built from cfg->users before the configuration is moved out below.
  auto users = MakeUserTable(cfg->users);
  if (!users) {
    st->error = users.error().message;
    return st;
  }
  st->cfg = std::move(*cfg);
  st->users = std::move(*users);
  return st;
}

Result<std::unique_ptr<WebAccess>> WebAccess::Load(const std::string& path) {
  std::unique_ptr<WebAccess> w(new WebAccess(path));
  // Taken before the read: if the file changes in between, the stored signature is the older one
  // and the next Current reads again.
  const Signature sig = Stat(path);
  auto st = Read(path);
  if (!st->error.empty()) return Fail(st->error);
  const config::WebConfig& cfg = st->cfg;
  w->tlsAtStart_ = cfg.tls.enabled;
  w->http2AtStart_ = cfg.http.http2;
  if (cfg.tls.enabled) {
    if (auto made = w->contexts_.Load(cfg.tls); !made) return std::unexpected(made.error());
  }
  if (cfg.rateLimit.intervalNs != 0) {
    w->rate_ = std::make_unique<RequestRate>(cfg.rateLimit.intervalNs, cfg.rateLimit.burst);
  }
  // No other thread can reach the object yet; the lock is held because both fields are declared
  // guarded by mu_.
  util::MutexLock lock(w->mu_);
  w->seen_ = sig;
  w->state_ = std::move(st);
  return w;
}

std::shared_ptr<const WebAccess::State> WebAccess::Current() {
  const Signature sig = Stat(path_);
  util::MutexLock lock(mu_);
  if (sig == seen_ && state_) return state_;
  // Changed since the last look: read it once, here, under the lock, so a
  // burst of requests reads it once and logs the outcome once.
  seen_ = sig;
  auto st = Read(path_);
  if (!st->error.empty()) {
    log::Error("Unable to parse web configuration file {}: {}", path_, st->error);
  } else if (!state_ || !state_->error.empty()) {
    // Logged on recovery from a broken file; replacing one good file with another stays quiet.
    log::Info("Web configuration file {} loaded", path_);
  }
  // Requests under way keep the previous snapshot alive through their own pointer.
  state_ = std::move(st);
  return state_;
}

bool WebAccess::HasUsers() {
  auto st = Current();
  return st->users && st->users->Size() != 0;
}

http::TlsOptions WebAccess::Tls() {
  http::TlsOptions o;
  // Captures this without owning it, so the object must outlive every use of the returned options.
  o.context = [this]() -> std::shared_ptr<boost::asio::ssl::context> {
    auto st = Current();
    // A broken file, or one that no longer turns TLS on, fails the
    // handshake: the server never falls back to plain HTTP.
    if (!st->error.empty() || !st->cfg.tls.enabled) return nullptr;
    return contexts_.Get(st->cfg.tls);
  };
  return o;
}

void WebAccess::Serve(const http::Request& req, http::Reply reply,
                      std::function<void(http::Reply)> next) {
  auto st = Current();
  if (!st->error.empty()) {
    // Sent before the headers are wrapped in, so this reply and the limiter's 429 lack the
    // configured headers, while the 401 and the Busy 429 below carry them.
    reply(http::ErrorReply(500, "Internal Server Error"));
    return;
  }
  // The limit comes before the headers and the password check, so a
  // refused request costs no bcrypt work.
  if (rate_) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (!rate_->Allow(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())) {
      reply(http::ErrorReply(429, "Too Many Requests"));
      return;
    }
  }
  if (!st->cfg.http.headers.empty()) {
    // Holding st keeps the header list valid until the reply is made, even if the file is reloaded
    // meanwhile.
    reply = [inner = std::move(reply), st](http::Response r) {
      for (const auto& [name, value] : st->cfg.http.headers) r.Set(name, value);
      inner(std::move(r));
    };
  }
  if (!st->users || st->users->Size() == 0) {
    next(std::move(reply));
    return;
  }
  ProcessVerifier().Check(st->users, req.Header("Authorization"),
                          [reply = std::move(reply), next = std::move(next)](Verdict v) {
                            switch (v) {
                              case Verdict::Allow:
                                next(reply);
                                return;
                              case Verdict::Deny: {
                                http::Response r = http::ErrorReply(401, "Unauthorized");
                                r.Set("WWW-Authenticate", "Basic");
                                reply(std::move(r));
                                return;
                              }
                              case Verdict::Busy:
                                reply(http::ErrorReply(429, "Too Many Requests"));
                                return;
                            }
                          });
}

}  // namespace vantorel::app
