// Test certificates made at test time with the openssl command line, in a
// folder the caller owns (a TempDir): a CA, a server certificate for
// localhost, 127.0.0.1 and ::1, a client certificate of that CA (SANs
// DNS:prometheus.test and URI:spiffe://test/prom), and a foreign CA with a
// client certificate of its own. Keys are P-256 and live two days; none is
// ever committed.
//
// Framework-free: no test macros, so any test executable can use it. Each
// call runs openssl to completion on the calling thread; failures come back
// as a message naming the command and what openssl printed.
#pragma once

#include <string>

namespace vantorel::testing {

struct TestCerts {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey, serverCsr;
  std::string clientCert, clientKey;
  std::string foreignCaCert, foreignCaKey;
  std::string foreignClientCert, foreignClientKey;
};

// Makes every file above in `dir`. Empty string on success, else the error.
std::string MakeTestCerts(const std::string& dir, TestCerts& out);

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
