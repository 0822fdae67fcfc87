// The server's TLS context, built from the web configuration's TLS record
// the way the Prometheus exporter toolkit sets up Go's TLS: certificate
// chain and key (the *_file form wins over inline PEM), the client
// certificate policy with its CAs and allowed SANs, protocol versions,
// TLS 1.2 cipher suites, curves, server cipher preference, and ALPN, which
// only ever selects http/1.1. OpenSSL's security level is never lowered,
// so TLS 1.0 and 1.1 stay refused whatever min_version says (a warning is
// logged).
//
// MakeTlsContext reads the files and builds a context on the calling
// thread. It fails with the toolkit's texts ("failed to read cert_file
// (<path>): open <path>: no such file or directory", "failed to load
// X509KeyPair: tls: failed to find any PEM data in certificate input",
// "failed to load X509KeyPair: tls: private key does not match public
// key", ...) and with texts of its own where Go would have started anyway:
// a server certificate outside its validity period ("the server
// certificate in cert_file (<path>) has expired: not after
// 2020-01-02T00:00:00Z", "... is not valid yet: not before ..."), a client
// CA bundle without certificates ("failed to find any PEM certificate in
// client_ca_file (<path>)"), a certificate or setting OpenSSL refuses. No
// text ever holds key material. A built context is never changed: it is
// shared by the connections that use it, which keep it alive.
//
// A client certificate that lacks every allowed SAN ends the handshake
// with a bad_certificate alert (the toolkit's "could not find allowed SANs
// in client cert, found: [...]" is logged at debug level).
//
// TlsContextSource gives each new handshake its context and rebuilds it
// when the record or one of the files it reads has changed, so
// certificates rotate without a restart. Any thread may call it; one lock
// guards the cached context, and a rebuild runs under it, so concurrent
// handshakes wait for one build instead of each starting their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "config/web_config.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace vantorel::app {

Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const config::TlsServerConfig& tls);

class TlsContextSource {
 public:
  // Builds now and keeps the result, for start-up: the caller reports the
  // error itself, and Get does not log it again while nothing changes.
  Result<void> Load(const config::TlsServerConfig& tls);

  // The context for a new handshake. It costs a stat of each file the
  // record names (stat follows symlinks, so Kubernetes' swap of the
  // "..data" link is seen) and a comparison of the record; it rebuilds only
  // when either changed since the last build. Null while the last build
  // failed: new handshakes fail, the failure is logged once (log::Error)
  // per change, and the next change that fixes it makes handshakes work
  // again.
  std::shared_ptr<boost::asio::ssl::context> Get(const config::TlsServerConfig& current);

 private:
  // What stat(2) says of one file: a change of any field (or of the
  // error) means a rebuild. The ctime catches a copy that kept the old
  // mtime (cp -p, tar); the inode catches a rename over the file. A
  // same-size rewrite in place within one clock tick goes unseen until the
  // next change: writers that rename a finished file (cert-manager, the
  // kubelet) are always seen.
  struct FileStamp {
    int err = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
    bool operator==(const FileStamp&) const = default;
  };
  using Stamps = std::array<FileStamp, 3>;  // cert_file, key_file, client_ca_file

  static Stamps StampFiles(const config::TlsServerConfig& tls);
  Result<void> RebuildLocked(const config::TlsServerConfig& tls) VANTOREL_REQUIRES(mu_);

  util::Mutex mu_;
  bool built_ VANTOREL_GUARDED_BY(mu_) = false;
  config::TlsServerConfig record_ VANTOREL_GUARDED_BY(mu_);
  Stamps stamps_ VANTOREL_GUARDED_BY(mu_);
  std::shared_ptr<boost::asio::ssl::context> context_ VANTOREL_GUARDED_BY(mu_);
};

}  // namespace vantorel::app
