// The binary behind --web.config.file, reached by the clients a user runs
// (curl, openssl s_client, a real Prometheus) and compared row by row with
// Debian's node_exporter, an exporter-toolkit server, given the same file.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/support.hpp"
#include "web/web_fixture.hpp"

namespace vantorel::testing {
namespace {

using ::testing::HasSubstr;

std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                       (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (s.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    const unsigned v =
        (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// A body for the table: quoted, line ends shown.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// Certificates and bcrypt hashes (cost 4, to keep the suite quick) made
// once for the whole executable.
class Web : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = std::make_unique<TempDir>();
    const std::string err = MakeTestCerts(shared_->path(), certs_);
    ASSERT_EQ(err, "");
    daveHash_ = Htpasswd("dave", "dave123");
    erinHash_ = Htpasswd("erin", "erin123");
    carolHash_ = Htpasswd("carol", "carol12");
  }
  static void TearDownTestSuite() { shared_.reset(); }

  static std::string Htpasswd(const std::string& user, const std::string& password) {
    const RunResult r = testing::Run({"htpasswd", "-nbBC", "4", user, password});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string hash = r.out.substr(r.out.find(':') + 1);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
  }

  static std::string TlsBlock(const std::string& extra = "") {
    return fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n{}", certs_.serverCert,
                       certs_.serverKey, extra);
  }
  static std::string Users(bool erinInsteadOfDave = false) {
    return erinInsteadOfDave ? fmt::format("basic_auth_users:\n  erin: {}\n", erinHash_)
                             : fmt::format("basic_auth_users:\n  dave: {}\n", daveHash_);
  }
  static std::string Headers() {
    return "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
           "    Content-Security-Policy: \"default-src 'none'\"\n";
  }

  // Writes a web configuration file in this test's own folder.
  std::string WebFile(const std::string& text, const std::string& name = "web.yml") {
    return dir_.Write(name, text);
  }
  std::vector<std::string> CaArgs() const { return {"--cacert", certs_.caCert}; }

  static inline std::unique_ptr<TempDir> shared_;
  static inline TestCerts certs_;
  static inline std::string daveHash_, erinHash_, carolHash_;
  TempDir dir_;
};

// A bad file stops the start before anything listens, with the reason on
// standard error and in the log.
TEST_F(Web, BadFilesStopTheStart) {
  const std::string garbage = dir_.Write("garbage.crt", "-----BEGIN NONSENSE\nxyz\n");
  const std::string expired = dir_.File("expired.crt");
  ASSERT_EQ(SignServerCert(certs_, expired, -1), "");
  struct Row {
    const char* name;
    std::string yaml;
    std::string expected;  // a part of the message
  };
  const std::vector<Row> rows = {
      {"unknown key", "tls_server_config:\n  cert_fil: a.crt\n",
       "line 2: field cert_fil not found"},
      {"bad hash", "basic_auth_users:\n  dave: doe\n",
       "crypto/bcrypt: hashedSecret too short to be a bcrypted password"},
      {"missing cert file",
       fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n",
                   dir_.File("missing.crt"), certs_.serverKey),
       "missing.crt: no such file or directory"},
      {"key of another certificate",
       fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n", certs_.serverCert,
                   certs_.clientKey),
       "private key does not match public key"},
      {"PEM garbage",
       fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n", garbage,
                   certs_.serverKey),
       "tls: failed to find any PEM data in certificate input"},
      {"expired certificate",
       fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n", expired,
                   certs_.serverKey),
       "has expired"},
      // The toolkit starts and then fails every handshake; refused here.
      {"min_version above max_version", TlsBlock("  min_version: TLS13\n  max_version: TLS12\n"),
       "min_version TLS13 is higher than max_version TLS12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vantorel v(WebFile(row.yaml, "bad.yml"));
    EXPECT_EQ(v.WaitExit(), 1) << v.process().Stderr();
    EXPECT_THAT(v.process().Stderr(), HasSubstr(row.expected));
    EXPECT_THAT(v.Log(), HasSubstr(row.expected));
    EXPECT_TRUE(NothingListens(v.port()));
  }
}

void ExpectUnauthorized(const CurlAnswer& a, const std::string& what) {
  EXPECT_EQ(a.http.status, 401) << what << ": " << a.err;
  EXPECT_EQ(a.http.Header("WWW-Authenticate"), "Basic") << what;
  EXPECT_EQ(a.http.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(a.http.Header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(a.http.body, "Unauthorized\n") << what;
}

// TLS with users and headers: every path asks for credentials; the
// configured headers are on the 200 and on the 401.
TEST_F(Web, TlsWithUsersCoversEveryPath) {
  Vantorel v(WebFile(TlsBlock() + Users() + Headers()));
  ASSERT_TRUE(v.WaitListening()) << v.process().Stderr();
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = CaArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  for (const std::string path : {"/metrics", "/healthz", "/", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    const std::string url = HttpsUrl(v.port(), path);
    const CurlAnswer none = Curl(url, CaArgs());
    ExpectUnauthorized(none, "no credentials");
    ExpectUnauthorized(Curl(url, with({"-u", "dave:wrong"})), "wrong password");
    ExpectUnauthorized(Curl(url, with({"-u", "eve:dave123"})), "unknown user");
    const CurlAnswer good = Curl(url, with({"-u", "dave:dave123"}));
    EXPECT_EQ(good.http.status, 200) << good.err;
    for (const CurlAnswer* a : {&none, &good}) {
      EXPECT_EQ(a->http.Header("X-Frame-Options"), "deny");
      EXPECT_EQ(a->http.Header("Content-Security-Policy"), "default-src 'none'");
    }
    if (path == "/metrics") {
      EXPECT_THAT(good.http.body, HasSubstr("\nsyslog_ng_up 0\n"));
    }
  }

  // Plain HTTP to the TLS port: a clear answer, not a hang.
  const HttpResponse plain =
      HttpRaw(v.port(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Client sent an HTTP request to an HTTPS server.\n");
}

// Users, headers and a broken file take effect on the next request, with
// no restart; the file is re-read by every request.
TEST_F(Web, FileChangesApplyToTheNextRequest) {
  const std::string file = WebFile(Users() + Headers());
  Vantorel v(file);
  ASSERT_TRUE(v.WaitListening()) << v.process().Stderr();
  const std::string url = HttpUrl(v.port(), "/metrics");
  EXPECT_EQ(Curl(url, {"-u", "dave:dave123"}).http.status, 200);

  WriteFile(file, Users(/*erinInsteadOfDave=*/true));
  EXPECT_EQ(Curl(url, {"-u", "dave:dave123"}).http.status, 401);
  const CurlAnswer erin = Curl(url, {"-u", "erin:erin123"});
  EXPECT_EQ(erin.http.status, 200);
  EXPECT_FALSE(erin.http.HasHeader("X-Frame-Options")) << "headers removed from the file stay";

  WriteFile(file, "basic_auth_users:\n  erin: [\n");
  for (const std::string path : {"/metrics", "/healthz", "/"}) {
    EXPECT_EQ(Curl(HttpUrl(v.port(), path), {"-u", "erin:erin123"}).http.status, 500) << path;
  }
  EXPECT_EQ(Curl(url, {}).http.status, 500);

  WriteFile(file, Users(true));
  EXPECT_EQ(Curl(url, {"-u", "erin:erin123"}).http.status, 200);
}

// rate_limit: the bucket starts full with `burst` tokens, one more per
// interval; the refusal comes before authentication.
TEST_F(Web, RateLimitRefusesPastTheBurst) {
  Vantorel v(WebFile(Users() + "rate_limit:\n  interval: 1s\n  burst: 2\n"));
  ASSERT_TRUE(v.WaitListening()) << v.process().Stderr();
  const std::string url = HttpUrl(v.port(), "/metrics");
  // One curl for the three, so they go out well within the second.
  const RunResult r =
      testing::Run({"curl", "-s", "-w", "%{http_code}\n", "--max-time", "10", "-u", "dave:dave123",
                    "-o", "/dev/null", url, "-o", "/dev/null", url, "-o", "/dev/null", url});
  EXPECT_EQ(r.out, "200\n200\n429\n");
}

// The handshake probes run against vantorel and the reference given the
// same file; both must match the expectation.
struct HandshakeRow {
  const char* what;
  std::vector<std::string> args;
  std::string expected;  // "refused" or a part of the s_client output
};

class Pair {
 public:
  explicit Pair(const std::string& file, bool withReference) : v_(file) {
    EXPECT_TRUE(v_.WaitListening()) << v_.process().Stderr();
    if (withReference) {
      ref_ = std::make_unique<Reference>(file);
      EXPECT_TRUE(ref_->WaitListening()) << ref_->process().Stderr();
    }
  }
  Vantorel& v() { return v_; }
  Reference* ref() { return ref_.get(); }

 private:
  Vantorel v_;
  std::unique_ptr<Reference> ref_;
};

std::string HandshakeOutcome(const Handshake& h, const std::string& expected) {
  if (!h.ok) return "refused";
  if (expected != "refused" && h.out.find(expected) != std::string::npos) return expected;
  return h.Line("New, ") + " | " + h.Line("Server Temp Key");
}

void RunHandshakeRows(const std::string& file, const std::string& ca,
                      const std::vector<HandshakeRow>& rows) {
  const bool ref = ReferenceInstalled();
  Pair pair(file, ref);
  for (const HandshakeRow& row : rows) {
    const std::string got = HandshakeOutcome(SClient(pair.v().port(), ca, row.args), row.expected);
    EXPECT_EQ(got, row.expected) << row.what;
    std::string refGot = "-";
    if (ref) {
      refGot = HandshakeOutcome(SClient(pair.ref()->port(), ca, row.args), row.expected);
      EXPECT_EQ(refGot, row.expected) << row.what << " (reference)";
    }
    std::cout << fmt::format("| {} | {} | {} |\n", row.what, got, refGot);
  }
}

TEST_F(Web, MinVersionTls13) {
  RunHandshakeRows(WebFile(TlsBlock("  min_version: TLS13\n")), certs_.caCert,
                   {{"min TLS13, client -tls1_2", {"-tls1_2"}, "refused"},
                    {"min TLS13, client -tls1_3", {"-tls1_3"}, "New, TLSv1.3"}});
}

TEST_F(Web, CipherSuitesAndCurvesRestrictTheHandshake) {
  RunHandshakeRows(
      WebFile(TlsBlock("  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
                       "  curve_preferences: [CurveP256]\n")),
      certs_.caCert,
      {{"cipher not listed", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, "refused"},
       {"cipher listed",
        {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
       {"curve not listed (TLS 1.3)", {"-tls1_3", "-groups", "P-384"}, "refused"},
       {"curve not listed (TLS 1.2)", {"-tls1_2", "-groups", "P-384"}, "refused"},
       {"curve listed", {"-groups", "P-256"}, "Server Temp Key: ECDH, prime256v1"}});
}

// vantorel speaks HTTP/1.1 only, so ALPN settles on it where Go picks h2
// (a difference kept on purpose).
TEST_F(Web, AlpnPicksHttp11) {
  const bool ref = ReferenceInstalled();
  Pair pair(WebFile(TlsBlock()), ref);
  const std::vector<std::string> alpn = {"-alpn", "h2,http/1.1"};
  const Handshake h = SClient(pair.v().port(), certs_.caCert, alpn);
  EXPECT_TRUE(h.ok) << h.out;
  EXPECT_EQ(h.Line("ALPN protocol"), "ALPN protocol: http/1.1") << h.Line("No ALPN");
  std::string refGot = "-";
  if (ref) {
    refGot = SClient(pair.ref()->port(), certs_.caCert, alpn).Line("ALPN protocol");
    EXPECT_EQ(refGot, "ALPN protocol: h2");
  }
  std::cout << fmt::format("| ALPN h2,http/1.1 | {} | {} |\n", h.Line("ALPN protocol"), refGot);
}

// A re-signed certificate is served from the next handshake on; a broken
// one fails new handshakes until it is mended. No restart.
TEST_F(Web, CertificateRotation) {
  const std::string crt = dir_.File("server.crt");
  std::filesystem::copy_file(certs_.serverCert, crt);
  Vantorel v(WebFile(fmt::format("tls_server_config:\n  cert_file: server.crt\n  key_file: {}\n",
                                 certs_.serverKey)));
  ASSERT_TRUE(v.WaitListening()) << v.process().Stderr();
  auto servedSerial = [&] {
    const Handshake h = SClient(v.port(), certs_.caCert, {});
    if (!h.ok) return std::string("refused");
    const std::string pem = dir_.Write("served.pem", FirstPemCert(h.out));
    return CertSerial(pem);
  };
  const std::string first = CertSerial(crt);
  ASSERT_NE(first, "");
  EXPECT_EQ(servedSerial(), first);

  // Replaced at once, as a tool that renews certificates does.
  ASSERT_EQ(SignServerCert(certs_, dir_.File("new.crt")), "");
  const std::string second = CertSerial(dir_.File("new.crt"));
  ASSERT_NE(second, first);
  std::filesystem::rename(dir_.File("new.crt"), crt);
  EXPECT_EQ(servedSerial(), second);

  // Written in place, with the same size: still noticed.
  ASSERT_EQ(SignServerCert(certs_, dir_.File("third.crt")), "");
  const std::string third = CertSerial(dir_.File("third.crt"));
  WriteFile(crt, ReadFile(dir_.File("third.crt")));
  EXPECT_EQ(servedSerial(), third);

  WriteFile(crt, "garbage\n");
  EXPECT_EQ(servedSerial(), "refused");
  EXPECT_EQ(servedSerial(), "refused");
  WriteFile(crt, ReadFile(dir_.File("third.crt")));
  EXPECT_EQ(servedSerial(), third);
  EXPECT_TRUE(v.process().Wait(std::chrono::milliseconds(0)) == -1) << "vantorel exited";
}

// The five client-certificate policies against no certificate, one of the
// CA and a foreign one, on vantorel and on the reference.
TEST_F(Web, ClientCertificatePolicies) {
  const bool ref = ReferenceInstalled();
  struct Row {
    const char* policy;
    const char* none;
    const char* ca;
    const char* foreign;
  };
  const std::vector<Row> rows = {
      {"NoClientCert", "200", "200", "200"},
      {"RequestClientCert", "200", "200", "200"},
      {"RequireAnyClientCert", "refused", "200", "200"},
      {"VerifyClientCertIfGiven", "200", "200", "refused"},
      {"RequireAndVerifyClientCert", "refused", "200", "refused"},
  };
  auto outcome = [&](int port, const std::vector<std::string>& cert) {
    std::vector<std::string> args = CaArgs();
    args.insert(args.end(), cert.begin(), cert.end());
    const CurlAnswer a = Curl(HttpsUrl(port, "/metrics"), args);
    return a.http.status ? std::to_string(a.http.status) : std::string("refused");
  };
  const std::vector<std::pair<const char*, std::vector<std::string>>> clients = {
      {"no cert", {}},
      {"CA cert", {"--cert", certs_.clientCert, "--key", certs_.clientKey}},
      {"foreign cert", {"--cert", certs_.foreignClientCert, "--key", certs_.foreignClientKey}},
  };
  for (const Row& row : rows) {
    const std::string policy = row.policy;
    const std::string ca =
        policy == "NoClientCert" ? "" : fmt::format("  client_ca_file: {}\n", certs_.caCert);
    Pair pair(WebFile(TlsBlock(fmt::format("  client_auth_type: {}\n{}", policy, ca))), ref);
    const std::vector<std::string> expected = {row.none, row.ca, row.foreign};
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string got = outcome(pair.v().port(), clients[i].second);
      EXPECT_EQ(got, expected[i]) << policy << ", " << clients[i].first;
      std::string refGot = "-";
      if (ref) {
        refGot = outcome(pair.ref()->port(), clients[i].second);
        EXPECT_EQ(refGot, expected[i]) << policy << ", " << clients[i].first << " (reference)";
      }
      std::cout << fmt::format("| {} × {} | {} | {} |\n", policy, clients[i].first, got, refGot);
    }
  }
}

// The TLS settings, not only the certificate files, follow the file from
// the next handshake on, as the toolkit re-reads it for every handshake.
TEST_F(Web, TlsSettingsFollowTheFile) {
  const bool ref = ReferenceInstalled();
  const std::string file = WebFile(TlsBlock());
  Pair pair(file, ref);
  auto outcomes = [&](const std::string& what) {
    std::vector<int> ports = {pair.v().port()};
    if (ref) ports.push_back(pair.ref()->port());
    std::vector<std::string> got;
    for (const int port : ports) {
      const CurlAnswer a = Curl(HttpsUrl(port, "/metrics"), CaArgs());
      const Handshake h = SClient(port, certs_.caCert, {"-tls1_2"});
      got.push_back(fmt::format(
          "{}, TLS 1.2 {}", a.http.status ? std::to_string(a.http.status) : std::string("refused"),
          h.ok ? "ok" : "refused"));
    }
    std::cout << fmt::format("| {} | {} | {} |\n", what, got[0], ref ? got[1] : "-");
    return got;
  };
  auto check = [&](const std::string& what, const std::string& expected) {
    const std::vector<std::string> got = outcomes(what);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected) << what << " #" << i;
  };
  check("as started", "200, TLS 1.2 ok");
  WriteFile(file, TlsBlock(fmt::format(
                      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {}\n",
                      certs_.caCert)));
  check("client certificates now required", "refused, TLS 1.2 refused");
  WriteFile(file, TlsBlock("  min_version: TLS13\n"));
  check("min_version now TLS13", "200, TLS 1.2 refused");
  // A broken file fails new handshakes closed, not open to plain defaults.
  WriteFile(file, TlsBlock("  min_version: [\n"));
  check("file broken", "refused, TLS 1.2 refused");
  WriteFile(file, TlsBlock());
  check("file mended", "200, TLS 1.2 ok");
}

// client_allowed_sans: one SAN of the client's certificate must be listed.
// The reference (toolkit 0.8.2) does not know the key.
TEST_F(Web, ClientAllowedSans) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"prometheus.test", "200"}, {"spiffe://test/prom", "200"}, {"other.test", "refused"}};
  for (const auto& [san, expected] : rows) {
    Vantorel v(WebFile(TlsBlock(
        fmt::format("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {}\n"
                    "  client_allowed_sans: [\"{}\"]\n",
                    certs_.caCert, san))));
    ASSERT_TRUE(v.WaitListening()) << v.process().Stderr();
    std::vector<std::string> args = CaArgs();
    args.insert(args.end(), {"--cert", certs_.clientCert, "--key", certs_.clientKey});
    const CurlAnswer a = Curl(HttpsUrl(v.port(), "/healthz"), args);
    EXPECT_EQ(a.http.status ? std::to_string(a.http.status) : "refused", expected) << san;
  }
}

// The same requests to vantorel and to the reference, given the same file:
// status, the authentication and configured headers, the 401's body.
// Differences kept on purpose, and so not rows here:
// - HTTP/2: Go answers h2 through ALPN; vantorel speaks HTTP/1.1 only, so
//   curl is held to --http1.1 for both.
// - rate_limit and client_allowed_sans: toolkit 0.8.2 refuses the keys.
// - min_version above max_version: vantorel refuses the file at start; the
//   toolkit starts and fails every handshake.
TEST_F(Web, SideBySideWithTheReference) {
  if (!ReferenceInstalled()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  // carol's "carol:carol12" is 13 bytes, so its base64 ends in "==".
  Pair pair(WebFile(TlsBlock() + Users() + fmt::format("  carol: {}\n", carolHash_) + Headers()),
            true);
  const std::string padded = Base64("carol:carol12");
  const std::string good = Base64("dave:dave123");
  const std::string bad = Base64("dave:wrong");
  struct Row {
    const char* what;
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"no credentials", "/metrics", {}},
      {"no credentials, /", "/", {}},
      {"good", "/metrics", {"-u", "dave:dave123"}},
      {"good, /", "/", {"-u", "dave:dave123"}},
      {"wrong password", "/metrics", {"-u", "dave:wrong"}},
      {"unknown user", "/metrics", {"-u", "eve:dave123"}},
      {"empty user and password", "/metrics", {"-u", ":"}},
      {"Bearer x", "/metrics", {"-H", "Authorization: Bearer x"}},
      {"NUL after the password",
       "/metrics",
       {"-H", "Authorization: Basic " + Base64(std::string("dave:dave123\0", 13))}},
      {"two spaces after Basic", "/metrics", {"-H", "Authorization: Basic  " + good}},
      {"lower-case basic", "/metrics", {"-H", "Authorization: basic " + good}},
      {"upper-case BASIC", "/metrics", {"-H", "Authorization: BASIC " + good}},
      {"no colon", "/metrics", {"-H", "Authorization: Basic " + Base64("davedave123")}},
      {"bad base64", "/metrics", {"-H", "Authorization: Basic !!!!"}},
      {"padded base64", "/metrics", {"-H", "Authorization: Basic " + padded}},
      {"the same without its padding",
       "/metrics",
       {"-H", "Authorization: Basic " + padded.substr(0, padded.find('='))}},
      {"good then bad",
       "/metrics",
       {"-H", "Authorization: Basic " + good, "-H", "Authorization: Basic " + bad}},
      {"bad then good",
       "/metrics",
       {"-H", "Authorization: Basic " + bad, "-H", "Authorization: Basic " + good}},
  };
  auto describe = [](const CurlAnswer& a) {
    std::string s = a.http.status ? std::to_string(a.http.status) : "refused";
    for (const char* h : {"WWW-Authenticate", "X-Content-Type-Options", "X-Frame-Options",
                          "Content-Security-Policy"}) {
      if (a.http.HasHeader(h)) s += fmt::format(", {}: {}", h, a.http.Header(h));
    }
    if (a.http.status != 200) s += ", body " + Quoted(a.http.body);
    return s;
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = CaArgs();
    args.insert(args.end(), row.args.begin(), row.args.end());
    const std::string got = describe(Curl(HttpsUrl(pair.v().port(), row.path), args));
    const std::string want = describe(Curl(HttpsUrl(pair.ref()->port(), row.path), args));
    EXPECT_EQ(got, want) << row.what;
    std::cout << fmt::format("| {} | {} | {} |\n", row.what, got, want);
  }

  // Plain HTTP to the TLS port.
  const std::string raw = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const HttpResponse v = HttpRaw(pair.v().port(), raw);
  const HttpResponse r = HttpRaw(pair.ref()->port(), raw);
  EXPECT_EQ(v.status, r.status);
  EXPECT_EQ(v.body, r.body);
  std::cout << fmt::format("| plain HTTP to the TLS port | {} {} | {} {} |\n", v.statusLine,
                           Quoted(v.body), r.statusLine, Quoted(r.body));
}

}  // namespace
}  // namespace vantorel::testing
