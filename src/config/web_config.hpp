// The web configuration file (--web.config.file): TLS, client
// certificates, basic authentication, response headers and a request rate
// limit, in the format every Prometheus exporter takes, read as strictly as
// the exporter toolkit reads it (unknown keys, duplicate keys and wrong
// types are errors naming the line, with the toolkit's texts).
//
// Plain values only: names of ciphers, curves and versions are data here;
// turning them into a TLS context is the caller's business. Parsing runs
// on the calling thread and keeps no state; it fails with the toolkit's
// error text, never with an exception.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vantorel::config {

// client_auth_type, as the toolkit spells the policies (Go's tls.ClientAuthType).
enum class ClientAuth : uint8_t {
  NoClientCert,             // "" or "NoClientCert"
  RequestClientCert,        // ask, never verify
  RequireAnyClientCert,     // "RequireAnyClientCert" or "RequireClientCert": require, never verify
  VerifyClientCertIfGiven,  // verify when one is sent
  RequireAndVerifyClientCert,  // require and verify
};

// Protocol versions by their wire numbers, so they compare in order.
enum class TlsVersion : uint16_t { TLS10 = 0x0301, TLS11 = 0x0302, TLS12 = 0x0303, TLS13 = 0x0304 };

struct TlsServerConfig {
  // Paths as given, joined with the web configuration file's folder when
  // relative. The *_file form wins over the inline PEM text.
  std::string certFile;      // cert_file
  std::string keyFile;       // key_file
  std::string clientCaFile;  // client_ca_file
  std::string cert;          // cert (inline PEM)
  std::string key;           // key (inline PEM; a secret, never logged)
  std::string clientCa;      // client_ca (inline PEM)
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::vector<std::string> clientAllowedSans;  // client_allowed_sans
  TlsVersion minVersion = TlsVersion::TLS12;   // min_version
  TlsVersion maxVersion = TlsVersion::TLS13;   // max_version
  // cipher_suites: the OpenSSL names of the accepted IANA names, in the
  // file's order (TLS 1.3 names, which Go ignores, are left out; see
  // tls13Only). Empty: the library's defaults.
  std::vector<std::string> cipherSuites;
  // True when cipher_suites was given and held only TLS 1.3 names: no TLS
  // 1.2 suite is left, so only TLS 1.3 can be spoken.
  bool tls13Only = false;
  // curve_preferences as OpenSSL group names ("P-256", "X25519"), in order.
  std::vector<std::string> curvePreferences;
  bool preferServerCipherSuites = true;  // prefer_server_cipher_suites

  // TLS is on when any of the certificate, key, CA or client_auth_type is set.
  bool enabled = false;
};

struct HttpServerConfig {
  bool http2 = true;  // accepted and ignored: HTTP/1.1 only
  // headers: name and value, each name one of the five the toolkit allows.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RateLimitConfig {
  int64_t intervalNs = 0;  // 0: no limit
  int64_t burst = 0;       // 0 with a non-zero interval refuses everything
};

struct WebConfig {
  TlsServerConfig tls;
  HttpServerConfig http;
  // basic_auth_users: name and bcrypt hash, in file order. Empty: no
  // authentication. Hashes are checked at load ($2a$, $2b$, $2x$ or $2y$,
  // cost 4 to 31, 60 characters).
  std::vector<std::pair<std::string, std::string>> users;
  RateLimitConfig rateLimit;
};

// Decodes the text of a web configuration file. `dir` is the file's folder,
// joined with relative certificate paths. Checks what the toolkit checks
// when it loads the file (hash forms and costs, header names and values,
// cipher, curve and version names, the client-auth policy and CA) except
// the certificate files themselves, which the TLS side loads.
Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view dir);

// Reads and decodes the file at `path` ("open <path>: no such file or
// directory" and the like when it cannot be read).
Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace vantorel::config
