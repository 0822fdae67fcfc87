/*
 * Builds a small set of keys and certificates by running the openssl command line, and reads
 * serials and PEM blocks back from its output. MakeTestCerts fills in the paths, writes the
 * extension files and runs a list of steps in order, each one a call that ends in Openssl. An
 * empty string means success all the way up, and the first message that is not empty ends the run.
 * The files in the folder are the shared state: later steps, and SignServerCert afterwards, read
 * what earlier ones wrote.
 */
#include "support/certs.hpp"

#include <functional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vantorel::testing {
namespace {

std::string Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  const RunResult r = Run(args, {}, std::chrono::seconds(20));
  // A failure cannot be mistaken for this empty result, since its message starts with the command
  // itself.
  if (r.status == 0) return "";
  std::string cmd;
  for (const auto& a : args) cmd += a + " ";
  return cmd + "-> status " + std::to_string(r.status) + ": " + r.out + r.err;
}

// Makes a new key and a certificate signed by that same key. The -nodes option leaves the key
// unencrypted, so no passphrase is asked for; extra goes at the end of the command.
std::string SelfSigned(const std::string& key, const std::string& cert, const std::string& cn,
                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {
      "req",    "-x509",   "-newkey",  "ec",   "-pkeyopt", "ec_paramgen_curve:P-256",
      "-nodes", "-keyout", key,        "-out", cert,       "-days",
      "2",      "-subj",   "/CN=" + cn};
  args.insert(args.end(), extra.begin(), extra.end());
  return Openssl(args);
}

std::string Request(const std::string& key, const std::string& csr, const std::string& cn) {
  return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", "/CN=" + cn});
}

// Signs with a CA; the serial file beside the CA gives each certificate a
// new serial.
std::string Sign(const std::string& csr, const std::string& caCert, const std::string& caKey,
                 const std::string& ext, const std::string& out, int days) {
  // openssl x509 does not carry extensions over from a request by default, so names and key usage
  // come from the ext file.
  return Openssl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial",
                  "-CAserial", caCert + ".srl", "-out", out, "-days", std::to_string(days),
                  "-extfile", ext});
}

}  // namespace

// All paths are set before anything runs, including those of the optional group, so a path in c
// does not show that its file exists.
std::string MakeTestCerts(const std::string& dir, TestCerts& c, bool more) {
  c.dir = dir;
  auto f = [&](const char* name) { return dir + "/" + name; };
  c.caCert = f("ca.crt");
  c.caKey = f("ca.key");
  c.serverCert = f("server.crt");
  c.serverKey = f("server.key");
  c.serverCsr = f("server.csr");
  c.clientCert = f("client.crt");
  c.clientKey = f("client.key");
  c.foreignCaCert = f("foreign-ca.crt");
  c.foreignCaKey = f("foreign-ca.key");
  c.foreignClientCert = f("foreign-client.crt");
  c.foreignClientKey = f("foreign-client.key");
  c.server2Cert = f("server2.crt");
  c.selfCert = f("self.crt");
  c.selfKey = f("self.key");
  c.rsaCert = f("rsa.crt");
  c.rsaKey = f("rsa.key");
  c.expiredCert = f("expired.crt");
  c.futureCert = f("future.crt");
  WriteFile(f("server.ext"),
            "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n");
  WriteFile(f("client.ext"),
            "subjectAltName=DNS:prometheus.test,URI:spiffe://test/prom,"
            "IP:2001:db8:0:0:1:0:0:1,IP:::ffff:10.1.2.3,email:p@test\n"
            "extendedKeyUsage=clientAuth\n");
  // Order matters: a CA comes before what it signs, and a request before its signature. The
  // lambdas refer to c and f, which is fine because they run before this function returns.
  std::vector<std::function<std::string()>> steps = {
      [&] { return SelfSigned(c.caKey, c.caCert, "test-ca"); },
      [&] { return Request(c.serverKey, c.serverCsr, "localhost"); },
      [&] { return Sign(c.serverCsr, c.caCert, c.caKey, f("server.ext"), c.serverCert, 2); },
      [&] { return Request(c.clientKey, f("client.csr"), "prometheus"); },
      [&] { return Sign(f("client.csr"), c.caCert, c.caKey, f("client.ext"), c.clientCert, 2); },
      [&] { return SelfSigned(c.foreignCaKey, c.foreignCaCert, "foreign-ca"); },
      [&] { return Request(c.foreignClientKey, f("foreign-client.csr"), "prometheus"); },
      [&] {
        // The foreign client gets the same common name and extensions as the regular one, so the
        // two differ in key and issuer, not in the identity they claim.
        return Sign(f("foreign-client.csr"), c.foreignCaCert, c.foreignCaKey, f("client.ext"),
                    c.foreignClientCert, 2);
      },
  };
  if (more) {
    // `openssl ca` is the command that takes exact dates; it keeps its
    // records in these files.
    WriteFile(f("ca.cnf"),
              "[ca]\ndefault_ca=d\n[d]\ndatabase=" + f("index.txt") + "\nnew_certs_dir=" + dir +
                  "\nserial=" + f("serial") +
                  "\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n");
    // openssl ca expects its database to exist already, even if empty.
    WriteFile(f("index.txt"), "");
    WriteFile(f("serial"), "01\n");
    // Steps using this run after the enclosing block has ended, so they capture dated by copy.
    // Both dated certificates come from one request and share a subject, which unique_subject=no
    // in the config permits.
    auto dated = [&c, f](const std::string& start, const std::string& end, const std::string& out) {
      return Openssl({"ca", "-batch", "-notext", "-config", f("ca.cnf"), "-cert", c.caCert,
                      "-keyfile", c.caKey, "-in", c.serverCsr, "-startdate", start, "-enddate", end,
                      "-out", out});
    };
    // Appended last because these steps need the CA, the server's request and server.ext from the
    // basic set.
    steps.insert(
        steps.end(),
        {
            [&] { return SignServerCert(c, c.server2Cert); },
            [&] {
              // No ext file is involved in self-signing, so the alternative name is passed on the
              // command line.
              return SelfSigned(c.selfKey, c.selfCert, "prometheus",
                                {"-addext", "subjectAltName=DNS:prometheus.test"});
            },
            [&] {
              // Request always makes a P-256 key, so the RSA one is spelled out.
              return Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.rsaKey, "-out",
                              f("rsa.csr"), "-subj", "/CN=localhost"});
            },
            [&] { return Sign(f("rsa.csr"), c.caCert, c.caKey, f("server.ext"), c.rsaCert, 2); },
            [&, dated] { return dated("20200101000000Z", "20200102000000Z", c.expiredCert); },
            [&, dated] { return dated("20990101000000Z", "20990102000000Z", c.futureCert); },
        });
  }
  for (const auto& step : steps) {
    // Stops at the first failure, as later steps would lack their input; files already made stay
    // in the folder.
    if (std::string err = step(); !err.empty()) return err;
  }
  return "";
}

// Needs a folder MakeTestCerts has filled. Signing the same request again keeps the server's key,
// so the new certificate works with serverKey.
std::string SignServerCert(const TestCerts& c, const std::string& path, int days) {
  return Sign(c.serverCsr, c.caCert, c.caKey, c.dir + "/server.ext", path, days);
}

std::string CertSerial(const std::string& path) {
  const RunResult r = Run({"openssl", "x509", "-in", path, "-noout", "-serial"});
  const std::string prefix = "serial=";
  // Output such as "serial=1A2B" and a newline becomes "1A2B"; anything without the prefix counts
  // as unreadable.
  if (r.status != 0 || !r.out.starts_with(prefix)) return "";
  std::string s = r.out.substr(prefix.size());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string FirstPemCert(const std::string& text) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  const size_t b = text.find(begin);
  if (b == std::string::npos) return "";
  // Searching from b skips an end marker that stands before the first begin marker.
  const size_t e = text.find(end, b);
  if (e == std::string::npos) return "";
  // The length runs through the end marker: with b at 10 and e at 100, 100 + 25 - 10 = 115
  // characters. The line break after the marker is not part of that, so one is added.
  return text.substr(b, e + end.size() - b) + "\n";
}

}  // namespace vantorel::testing
