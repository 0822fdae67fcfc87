// Test certificates made at test time with the openssl command line, in a
// folder the caller owns (a TempDir): a CA, a server certificate for
// localhost, 127.0.0.1 and ::1, a client certificate of that CA (SANs
// DNS:prometheus.test, URI:spiffe://test/prom, IP:2001:db8::1:0:0:1,
// IP:::ffff:10.1.2.3 and email:p@test), and a foreign CA with a client
// certificate of its own. Keys are P-256 and live two days; none is ever
// committed. Asked for more, it adds the odd ones a TLS set-up is tried with.
//
// Framework-free: no test macros, so any test executable can use it. Each
// call runs openssl to completion on the calling thread; failures come back
// as a message naming the command and what openssl printed.
#pragma once

#include <string>

#include "support/support.hpp"

namespace vantorel::testing {

struct TestCerts {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey, serverCsr;
  std::string clientCert, clientKey;
  std::string foreignCaCert, foreignCaKey;
  std::string foreignClientCert, foreignClientKey;
  // Only when asked for more.
  std::string server2Cert;        // the server's key again, another serial
  std::string selfCert, selfKey;  // self-signed, CN prometheus, SAN DNS:prometheus.test
  std::string rsaCert, rsaKey;    // an RSA 2048 server certificate of the CA
  std::string expiredCert;        // the server's key, 2020-01-01 to 2020-01-02
  std::string futureCert;         // the server's key, 2099-01-01 to 2099-01-02
};

// Makes the files above in `dir`, the last group only when `more` is set.
// Empty string on success, else the error.
std::string MakeTestCerts(const std::string& dir, TestCerts& out, bool more = false);

// Certificates in a temp folder of their own, made by the constructor.
struct TestCertsFolder {
  explicit TestCertsFolder(bool more = false) : error(MakeTestCerts(dir.path(), certs, more)) {}
  std::string File(const std::string& name) const { return dir.File(name); }

  TempDir dir;
  TestCerts certs;
  std::string error;  // empty when every file was made
};

// Signs the server's request again with the CA into `path` (a fresh serial
// each time); `days` may be negative for a certificate that has expired.
// Empty string on success, else the error.
std::string SignServerCert(const TestCerts& certs, const std::string& path, int days = 2);

// The serial of a PEM certificate file as openssl prints it ("1A2B..."),
// or "" when it cannot be read.
std::string CertSerial(const std::string& path);

// The first PEM certificate block in a text (s_client's output), or "".
std::string FirstPemCert(const std::string& text);

}  // namespace vantorel::testing
