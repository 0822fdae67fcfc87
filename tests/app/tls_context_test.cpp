// The TLS context against a real libssl client, handshaking in-process over
// a BIO pair. Certificates are made at test time (support/certs.hpp).
#include "app/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/log_capture.hpp"

namespace vantorel::app {
namespace {

using config::ClientAuth;
using config::TlsServerConfig;
using config::TlsVersion;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes in place, so a reader at the same moment could see an empty or half-written file. The
// stream is a temporary and closes at the end of the statement, which makes the text visible to
// the next reader. Use Replace where other threads read the file.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the file in one step, as cert-manager and kubelet do.
void Replace(const std::string& path, const std::string& text) {
  // The new file lies next to the old one, on the same file system, so the rename is atomic: a
  // reader gets the whole old text or the whole new one.
  Put(path + ".new", text);
  fs::rename(path + ".new", path);
}

// The certificates every test uses, made once for the suite.
vantorel::testing::TestCertsFolder* gCerts = nullptr;

// The certificate folder is shared by the suite, so tests add files under names of their own and
// leave the common ones alone. The captured log belongs to one test: the logger is pointed at it
// before the test and reset afterwards, so counts never include another test's messages.
class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gCerts = new vantorel::testing::TestCertsFolder(true); }
  static void TearDownTestSuite() {
    delete gCerts;
    gCerts = nullptr;
  }
  void SetUp() override {
    // If the certificates could not be made, this fails with the reason and the test body is
    // skipped.
    ASSERT_EQ(gCerts->error, "");
    log::SetOutputForTesting(logs_);
  }
  void TearDown() override { log::ResetForTesting(); }

  static std::string F(const std::string& name) { return gCerts->File(name); }
  // A working record to start from; tests change single fields of it, so that a failure points at
  // the changed field.
  static TlsServerConfig Server(const std::string& cert = "server.crt",
                                const std::string& key = "server.key") {
    TlsServerConfig tls;
    tls.certFile = F(cert);
    tls.keyFile = F(key);
    tls.enabled = true;
    return tls;
  }
  // Counts occurrences of the text rather than lines: two in one line count as 2. The search goes
  // on one character after each hit.
  int LogLines(const std::string& text) const {
    int n = 0;
    for (size_t at = logs_->text.find(text); at != std::string::npos;
         at = logs_->text.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  // Shared with the logger, so the test can read the text while the logger still writes to it.
  std::shared_ptr<testing::MemoryOutput> logs_ = std::make_shared<testing::MemoryOutput>();
};

// The defaults stand for a client without a certificate and with the library's own settings. Tests
// name only what differs, and designated initializers must keep the order of the fields.
struct Client {
  std::string cert = {};  // file names in the certificate folder; empty: none
  std::string key = {};
  int maxVersion = 0;  // 0: the library's
  std::string ciphers = {};
  std::string groups = {};
  std::vector<std::string> alpn = {};
};

struct Outcome {
  bool ok = false;       // handshake done on both ends, and one exchange both ways
  int clientAlert = -1;  // the alert the client received, if any
  std::string version;
  std::string cipher;
  std::string alpn;
  std::string servedCert;  // PEM of the certificate the server sent
};

// OpenSSL packs the alert's level into the high byte and its number into the low one: a fatal
// handshake failure arrives as 0x228, and the mask leaves 0x28, which is 40. A later alert
// replaces an earlier one.
void NoteAlert(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != 0) {
    static_cast<Outcome*>(SSL_get_app_data(ssl))->clientAlert = ret & 0xff;
  }
}

// A step of a non-blocking end: 1 done, 0 wants the other side, -1 failed.
int Step(int r, SSL* ssl) {
  if (r > 0) return 1;
  // SSL_get_error also looks at the thread's error queue. Both ends run on one thread, so an error
  // left behind by one would make the other's plain wait look like a failure; hence the queue is
  // emptied after each step that did not succeed.
  int e = SSL_get_error(ssl, r);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// Runs client and server in turn on one thread, then sends "ping" one way and "pong" the other. A
// null context gives the default outcome, which is not ok, so callers may pass on the result of a
// failed build. Bad client settings are reported as test failures here, since they would otherwise
// pass for a refusal by the server.
Outcome Handshake(const std::shared_ptr<boost::asio::ssl::context>& server, const Client& c) {
  Outcome out;
  if (!server) return out;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  // The client accepts whatever certificate it is shown, so a refusal can only come from the
  // server's rules.
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  if (!c.cert.empty()) {
    EXPECT_EQ(
        SSL_CTX_use_certificate_file(cctx.get(), gCerts->File(c.cert).c_str(), SSL_FILETYPE_PEM),
        1);
    EXPECT_EQ(
        SSL_CTX_use_PrivateKey_file(cctx.get(), gCerts->File(c.key).c_str(), SSL_FILETYPE_PEM), 1);
  }
  if (c.maxVersion != 0) SSL_CTX_set_max_proto_version(cctx.get(), c.maxVersion);
  // The client would speak anything, so that what is refused is refused by
  // the server.
  SSL_CTX_set_min_proto_version(cctx.get(), TLS1_VERSION);
  SSL_CTX_set_security_level(cctx.get(), 0);
  if (!c.ciphers.empty()) {
    // This list covers TLS 1.2 and below; OpenSSL sets the TLS 1.3 suites by a separate call, so
    // they stay at their defaults.
    EXPECT_EQ(SSL_CTX_set_cipher_list(cctx.get(), c.ciphers.c_str()), 1);
  }
  if (!c.groups.empty()) {
    EXPECT_EQ(SSL_CTX_set1_groups_list(cctx.get(), c.groups.c_str()), 1);
  }
  if (!c.alpn.empty()) {
    std::string wire;
    // ALPN wants each name preceded by its length in one byte: "h2" and "http/1.1" become 2, h2,
    // 8, http/1.1, which is 12 bytes.
    for (const auto& p : c.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(cctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }

  std::unique_ptr<SSL, decltype(&SSL_free)> cl(SSL_new(cctx.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> sv(SSL_new(server->native_handle()), SSL_free);
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  // What is written to one half is read from the other. Size 0 asks for OpenSSL's default buffer.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // Each SSL takes over its half, used for both reading and writing, and frees it with itself;
  // freeing the halves here as well would be a double free.
  SSL_set_bio(cl.get(), cb, cb);
  SSL_set_bio(sv.get(), sb, sb);
  SSL_set_connect_state(cl.get());
  SSL_set_accept_state(sv.get());
  // The outcome and the callback have to be in place before the first handshake step, or an early
  // alert would go unrecorded.
  SSL_set_app_data(cl.get(), &out);
  SSL_set_info_callback(cl.get(), NoteAlert);

  int cs = 0;
  int ss = 0;
  // Each end runs until it needs bytes from the other, the client first because it opens the
  // handshake. The limit of 20 rounds turns a handshake that gets stuck into a failed outcome
  // instead of a hang.
  for (int i = 0; i < 20 && (cs == 0 || ss == 0); ++i) {
    if (cs == 0) cs = Step(SSL_do_handshake(cl.get()), cl.get());
    if (ss == 0) ss = Step(SSL_do_handshake(sv.get()), sv.get());
    if (cs < 0 || ss < 0) break;
  }
  if (ss < 0 && cs == 0) cs = Step(SSL_do_handshake(cl.get()), cl.get());  // reads the alert
  // Filled in once the client is done, even if the server then refuses it, so a version or cipher
  // here does not mean that the outcome is ok.
  if (cs == 1) {
    out.version = SSL_get_version(cl.get());
    out.cipher = SSL_get_cipher_name(cl.get());
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    // Without an agreed protocol the length is 0 and the name stays empty.
    SSL_get0_alpn_selected(cl.get(), &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    // The certificate is borrowed from the connection and must not be freed.
    if (X509* peer = SSL_get0_peer_certificate(cl.get())) {
      BIO* mem = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(mem, peer);
      char* data = nullptr;
      // The data pointer leads into the BIO's own memory, so the text is copied before the BIO is
      // freed.
      long n = BIO_get_mem_data(mem, &data);
      out.servedCert.assign(data, static_cast<size_t>(n));
      BIO_free(mem);
    }
  }
  // Under TLS 1.3 the client is done before the server has seen its
  // certificate; a refusal shows on the first read.
  char buf[8] = {};
  if (cs == 1 && Step(SSL_write(cl.get(), "ping", 4), cl.get()) == 1) {
    if (ss == 1 && Step(SSL_read(sv.get(), buf, sizeof buf), sv.get()) == 1 &&
        Step(SSL_write(sv.get(), "pong", 4), sv.get()) == 1) {
      out.ok =
          Step(SSL_read(cl.get(), buf, sizeof buf), cl.get()) == 1 && std::string(buf, 4) == "pong";
    } else {
      // The result is dropped on purpose: the read is there so that NoteAlert sees the alert from
      // a server that refused after the client had finished.
      Step(SSL_read(cl.get(), buf, sizeof buf), cl.get());
    }
  }
  ERR_clear_error();
  return out;
}

// For records that have to be accepted. A failure is reported with its message and gives null,
// which Handshake turns into an outcome that is not ok, so the test can go on to its other cases.
std::shared_ptr<boost::asio::ssl::context> Make(const TlsServerConfig& tls) {
  auto made = MakeTlsContext(tls);
  EXPECT_TRUE(made.has_value()) << made.error().message;
  return made ? *made : nullptr;
}

TEST_F(TlsContextTest, ClientAuthPolicies) {
  enum Peer { None, FromCa, SelfSigned };
  struct Case {
    ClientAuth auth;
    bool pass[3];  // None, FromCa, SelfSigned
  };
  const Case cases[] = {
      {ClientAuth::NoClientCert, {true, true, true}},
      {ClientAuth::RequestClientCert, {true, true, true}},
      {ClientAuth::RequireAnyClientCert, {false, true, true}},
      {ClientAuth::VerifyClientCertIfGiven, {true, true, false}},
      {ClientAuth::RequireAndVerifyClientCert, {false, true, false}},
  };
  // Indexed by Peer, so the order must follow that enum, as must the columns of pass.
  const Client peers[] = {
      {}, {.cert = "client.crt", .key = "client.key"}, {.cert = "self.crt", .key = "self.key"}};
  // Both versions are needed because a refusal shows in different places: during the handshake
  // with TLS 1.2, on the client's first read with TLS 1.3.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      TlsServerConfig tls = Server();
      tls.clientAuth = c.auth;
      // A client CA together with NoClientCert is a configuration error, which the Errors test
      // covers, so that policy goes without one.
      if (c.auth != ClientAuth::NoClientCert) tls.clientCaFile = F("ca.crt");
      auto ctx = Make(tls);
      for (int p : {None, FromCa, SelfSigned}) {
        SCOPED_TRACE(::testing::Message()
                     << "version " << std::hex << version << std::dec << " policy "
                     << static_cast<int>(c.auth) << " peer " << p);
        Client client = peers[p];
        client.maxVersion = version;
        EXPECT_EQ(Handshake(ctx, client).ok, c.pass[p]);
      }
    }
  }
}

TEST_F(TlsContextTest, ClientCaBundleAndSystemRoots) {
  // One record serves the whole test and only the source of the CA changes, so each result is due
  // to that source.
  TlsServerConfig tls = Server();
  tls.clientAuth = ClientAuth::RequireAndVerifyClientCert;
  // A bundle of two CAs: each one's clients pass.
  Put(F("bundle.crt"), Slurp(F("foreign-ca.crt")) + Slurp(F("ca.crt")));
  tls.clientCaFile = F("bundle.crt");
  auto both = Make(tls);
  EXPECT_TRUE(Handshake(both, {.cert = "client.crt", .key = "client.key"}).ok);
  EXPECT_TRUE(Handshake(both, {.cert = "foreign-client.crt", .key = "foreign-client.key"}).ok);
  // Only the other CA: this CA's client is refused.
  tls.clientCaFile = F("foreign-ca.crt");
  EXPECT_FALSE(Handshake(Make(tls), {.cert = "client.crt", .key = "client.key"}).ok);
  // Inline CA text works as the file does.
  tls.clientCaFile.clear();
  // The file path has just been cleared, so the CA can come from this text alone.
  tls.clientCa = Slurp(F("ca.crt"));
  EXPECT_TRUE(Handshake(Make(tls), {.cert = "client.crt", .key = "client.key"}).ok);
  // No CA: the system's roots, which do not hold the test CA; with a warning.
  tls.clientCa.clear();
  EXPECT_FALSE(Handshake(Make(tls), {.cert = "client.crt", .key = "client.key"}).ok);
  // Only the last context was built without a CA; a count of 1 also shows that the earlier ones
  // did not warn.
  EXPECT_EQ(LogLines("verified against the system's CA certificates"), 1);
}

// One matching entry is enough, whether it names a DNS name, a URI, an email address or an IP
// address, and an entry must match a whole name: "prometheus" does not stand for
// "prometheus.test".
TEST_F(TlsContextTest, AllowedSans) {
  struct Case {
    ClientAuth auth;
    std::vector<std::string> sans;
    std::string peer;
    bool pass;
  };
  // IP entries are compared as text. The address 2001:db8:0:0:1:0:0:1 has two zero runs of equal
  // length and the first is shortened, giving 2001:db8::1:0:0:1. The entry 2001:db8:0:0:1::1 is
  // the same address with the second run shortened, and is refused.
  const Case cases[] = {
      {ClientAuth::RequireAndVerifyClientCert, {"prometheus.test"}, "client", true},
      {ClientAuth::RequireAndVerifyClientCert, {"other", "spiffe://test/prom"}, "client", true},
      {ClientAuth::RequireAndVerifyClientCert, {"p@test"}, "client", true},
      // IPs in Go's form: the first longest zero run shortened, a mapped
      // IPv4 address as a dotted quad.
      {ClientAuth::RequireAndVerifyClientCert, {"2001:db8::1:0:0:1"}, "client", true},
      {ClientAuth::RequireAndVerifyClientCert, {"10.1.2.3"}, "client", true},
      {ClientAuth::RequireAndVerifyClientCert, {"2001:db8:0:0:1::1"}, "client", false},
      {ClientAuth::RequireAndVerifyClientCert, {"other"}, "client", false},
      {ClientAuth::RequireAndVerifyClientCert, {"prometheus"}, "client", false},  // CN is no SAN
      // No chain check with RequireAny, but the list still applies.
      {ClientAuth::RequireAnyClientCert, {"prometheus.test"}, "self", true},
      {ClientAuth::RequireAnyClientCert, {"spiffe://test/prom"}, "self", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sans[0] + " " + c.peer);
    TlsServerConfig tls = Server();
    tls.clientAuth = c.auth;
    // Set for RequireAnyClientCert too, where it must have no effect: the self-signed peer is
    // accepted by its name although this CA did not sign it.
    tls.clientCaFile = F("ca.crt");
    tls.clientAllowedSans = c.sans;
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      Outcome o = Handshake(
          Make(tls), {.cert = c.peer + ".crt", .key = c.peer + ".key", .maxVersion = version});
      EXPECT_EQ(o.ok, c.pass);
      if (!c.pass) {
        // A refused name must give the same alert under both versions, although with TLS 1.3 it
        // arrives only after the client's handshake is done.
        EXPECT_EQ(o.clientAlert, SSL_AD_BAD_CERTIFICATE);
      }
    }
  }
}

TEST_F(TlsContextTest, VersionsCiphersCurves) {
  struct Case {
    const char* name;
    TlsServerConfig tls;
    Client client;
    int alert;  // the server's alert; kPass: handshake and one exchange done
    std::string version;
    std::string cipher;
  };
  // Builds a changed record in one expression, so that each table row can show its single
  // difference from the defaults.
  auto with = [](auto change, const std::string& cert = "server.crt",
                 const std::string& key = "server.key") {
    TlsServerConfig tls = Server(cert, key);
    change(tls);
    return tls;
  };
  // The ECDHE-RSA suites need a server with an RSA key, so the cases that name them serve this
  // pair.
  auto rsa = [&](auto change) { return with(change, "rsa.crt", "rsa.key"); };
  // Equal to the value clientAlert starts with, so one comparison below checks the alert of a
  // refused client and the absence of any alert for an accepted one.
  constexpr int kPass = -1;
  const Case cases[] = {
      {"defaults", Server(), {}, kPass, "TLSv1.3", ""},
      {"defaults, TLS 1.2 client", Server(), {.maxVersion = TLS1_2_VERSION}, kPass, "TLSv1.2", ""},
      {"TLS 1.1 client", Server(), {.maxVersion = TLS1_1_VERSION}, SSL_AD_PROTOCOL_VERSION, "", ""},
      {"min TLS13, TLS 1.2 client",
       with([](auto& t) { t.minVersion = TlsVersion::TLS13; }),
       {.maxVersion = TLS1_2_VERSION},
       SSL_AD_PROTOCOL_VERSION,
       "",
       ""},
      {"max TLS12",
       with([](auto& t) { t.maxVersion = TlsVersion::TLS12; }),
       {},
       kPass,
       "TLSv1.2",
       ""},
      // The floor stays TLS 1.2 whatever the file says: OpenSSL's security
      // level refuses the older versions (alert 80, as s_server shows).
      {"min TLS10, TLS 1.1 client",
       with([](auto& t) { t.minVersion = TlsVersion::TLS10; }),
       {.maxVersion = TLS1_1_VERSION},
       SSL_AD_INTERNAL_ERROR,
       "",
       ""},
      {"TLS 1.3 names only, TLS 1.2 client",
       with([](auto& t) { t.tls13Only = true; }),
       {.maxVersion = TLS1_2_VERSION},
       SSL_AD_PROTOCOL_VERSION,
       "",
       ""},
      {"cipher allowed",
       rsa([](auto& t) { t.cipherSuites = {"ECDHE-RSA-AES128-GCM-SHA256"}; }),
       {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-RSA-AES128-GCM-SHA256"},
       kPass,
       "TLSv1.2",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"cipher not allowed",
       rsa([](auto& t) { t.cipherSuites = {"ECDHE-RSA-AES128-GCM-SHA256"}; }),
       {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-RSA-AES256-GCM-SHA384"},
       SSL_AD_HANDSHAKE_FAILURE,
       "",
       ""},
      {"cipher list leaves TLS 1.3 alone",
       rsa([](auto& t) { t.cipherSuites = {"ECDHE-RSA-AES128-GCM-SHA256"}; }),
       {},
       kPass,
       "TLSv1.3",
       "TLS_AES_256_GCM_SHA384"},
      {"server's order",
       rsa([](auto& t) {
         // Both ends allow the same two suites in opposite orders, so the chosen one shows whose
         // order counts: AES128 comes first here and last at the client.
         t.cipherSuites = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"};
       }),
       {.maxVersion = TLS1_2_VERSION,
        .ciphers = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
       kPass,
       "TLSv1.2",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"client's order",
       rsa([](auto& t) {
         t.cipherSuites = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"};
         // The only difference from the case before; it turns the result to AES256, the client's
         // first choice.
         t.preferServerCipherSuites = false;
       }),
       {.maxVersion = TLS1_2_VERSION,
        .ciphers = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
       kPass,
       "TLSv1.2",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"curve allowed",
       with([](auto& t) { t.curvePreferences = {"P-256"}; }),
       {.groups = "P-256"},
       kPass,
       "TLSv1.3",
       ""},
      {"curve not allowed",
       with([](auto& t) { t.curvePreferences = {"P-256"}; }),
       {.groups = "P-384"},
       SSL_AD_HANDSHAKE_FAILURE,
       "",
       ""},
      {"curve not allowed, TLS 1.2",
       with([](auto& t) { t.curvePreferences = {"X25519"}; }),
       {.maxVersion = TLS1_2_VERSION, .groups = "P-256"},
       SSL_AD_HANDSHAKE_FAILURE,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Handshake(Make(c.tls), c.client);
    EXPECT_EQ(o.ok, c.alert == kPass);
    EXPECT_EQ(o.clientAlert, c.alert);
    // An empty version or cipher in a case means that it is not checked.
    if (!c.version.empty()) {
      EXPECT_EQ(o.version, c.version);
    }
    if (!c.cipher.empty()) {
      EXPECT_EQ(o.cipher, c.cipher);
    }
  }
  // One case asks for TLS10 and its context is built once, hence a single warning.
  EXPECT_EQ(LogLines("min_version TLS10: OpenSSL refuses TLS 1.0 and 1.1"), 1);
}

TEST_F(TlsContextTest, AlpnSelectsHttp11Only) {
  auto ctx = Make(Server());
  struct Case {
    std::vector<std::string> offered;
    std::string selected;
  };
  // A client that offers only h2 is not refused: the handshake completes without a chosen
  // protocol, just as when nothing is offered.
  const Case cases[] = {
      {{"h2", "http/1.1"}, "http/1.1"},
      {{"http/1.1"}, "http/1.1"},
      {{"h2"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.size());
    Outcome o = Handshake(ctx, {.alpn = c.offered});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.alpn, c.selected);
  }
}

TEST_F(TlsContextTest, InlinePemAndFilesWin) {
  TlsServerConfig tls;
  tls.enabled = true;
  tls.cert = Slurp(F("server.crt"));
  tls.key = Slurp(F("server.key"));
  Outcome o = Handshake(Make(tls), {});
  EXPECT_TRUE(o.ok);
  // The served certificate was written out again by OpenSSL, so this holds only while the file is
  // a single PEM block with no text around it.
  EXPECT_EQ(o.servedCert, Slurp(F("server.crt")));
  // A chain: the leaf, then the CA, both sent.
  tls.cert += Slurp(F("ca.crt"));
  EXPECT_TRUE(Handshake(Make(tls), {}).ok);
  // The file wins over broken inline text.
  tls.cert = tls.key = "garbage";
  // This certificate goes with the same key as server.crt. The rotation tests depend on that too:
  // they replace the certificate and leave the key file alone.
  tls.certFile = F("server2.crt");
  tls.keyFile = F("server.key");
  o = Handshake(Make(tls), {});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.servedCert, Slurp(F("server2.crt")));
}

// Messages are compared in full, so any change of wording, path or order of the parts has to be
// made here as well.
TEST_F(TlsContextTest, Errors) {
  Put(F("garbage.pem"), "not a certificate\n");
  const std::string missing = F("missing.crt");
  struct Case {
    TlsServerConfig tls;
    std::string error;
  };
  auto ca = [](ClientAuth auth, const std::string& file) {
    TlsServerConfig tls = Server();
    tls.clientAuth = auth;
    tls.clientCaFile = file;
    return tls;
  };
  const std::string x509 = "failed to load X509KeyPair: tls: ";
  // Two cases pair server.crt with a foreign key. client.key is of the same type and fails on the
  // public key itself; rsa.key already fails on the type, so the messages differ.
  const Case cases[] = {
      {Server("missing.crt"), "failed to read cert_file (" + missing + "): open " + missing +
                                  ": no such file or directory"},
      {Server("server.crt", "missing.crt"), "failed to read key_file (" + missing + "): open " +
                                                missing + ": no such file or directory"},
      {[] {
         TlsServerConfig t = Server();
         // A directory can be opened but not read, so the message names the read and not the open.
         t.certFile = gCerts->dir.path();
         return t;
       }(),
       "failed to read cert_file (" + gCerts->dir.path() + "): read " + gCerts->dir.path() +
           ": is a directory"},
      {Server("garbage.pem"), x509 + "failed to find any PEM data in certificate input"},
      {Server("server.crt", "garbage.pem"), x509 + "failed to find any PEM data in key input"},
      {Server("server.key", "server.crt"),
       x509 +
           "failed to find certificate PEM data in certificate input, but did find a private key; "
           "PEM inputs may have been switched"},
      {Server("server.csr", "server.key"),
       x509 + "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
              "blocks of the following types: [CERTIFICATE REQUEST]"},
      {Server("server.crt", "server.crt"),
       x509 + "found a certificate rather than a key in the PEM for the private key"},
      {Server("server.crt", "client.key"), x509 + "private key does not match public key"},
      {Server("server.crt", "rsa.key"), x509 + "private key type does not match public key type"},
      {Server("expired.crt"), "the server certificate in cert_file (" + F("expired.crt") +
                                  ") has expired: not after 2020-01-02T00:00:00Z"},
      {Server("future.crt"), "the server certificate in cert_file (" + F("future.crt") +
                                 ") is not valid yet: not before 2099-01-01T00:00:00Z"},
      {ca(ClientAuth::RequireAndVerifyClientCert, missing),
       "open " + missing + ": no such file or directory"},
      {ca(ClientAuth::RequireAndVerifyClientCert, F("server.key")),
       "failed to find any PEM certificate in client_ca_file (" + F("server.key") + ")"},
      {ca(ClientAuth::NoClientCert, F("ca.crt")),
       "client CA's have been configured without a Client Auth Policy"},
      {[] {
         TlsServerConfig t = Server();
         // This policy lets a client in without any certificate, so a list of allowed names could
         // not hold for every client; the record is refused as a whole.
         t.clientAuth = ClientAuth::VerifyClientCertIfGiven;
         t.clientAllowedSans = {"x"};
         return t;
       }(),
       "client_allowed_sans requires client_auth_type to be one of RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto made = MakeTlsContext(c.tls);
    // Has to stop the test on a success, since there would be no error to read on the next line.
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, c.error);
  }
}

TEST_F(TlsContextTest, SourceRebuildsOnChange) {
  const std::string dir = gCerts->dir.path() + "/rotate";
  // A folder of its own keeps the changes below away from the certificates that the other tests
  // share.
  fs::create_directories(dir);
  const std::string cert = dir + "/tls.crt";
  Replace(cert, Slurp(F("server.crt")));
  TlsServerConfig tls = Server();
  tls.certFile = cert;

  TlsContextSource source;
  ASSERT_TRUE(source.Load(tls).has_value());
  // The pointer is kept to the end, both to compare contexts by identity and to show that an older
  // one survives later changes of the file.
  auto first = source.Get(tls);
  ASSERT_TRUE(first);
  EXPECT_EQ(source.Get(tls), first) << "nothing changed: same context";
  EXPECT_EQ(Handshake(first, {}).servedCert, Slurp(F("server.crt")));

  // A re-signed certificate is served to new handshakes; the old context
  // keeps working for the connections that hold it.
  Replace(cert, Slurp(F("server2.crt")));
  auto second = source.Get(tls);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(Handshake(second, {}).servedCert, Slurp(F("server2.crt")));
  EXPECT_EQ(Handshake(first, {}).servedCert, Slurp(F("server.crt")));

  // Garbage: no context, one log line per change, not per handshake.
  Put(cert, "garbage\n");
  // A failed build is remembered while the file stays the same: three calls give no context and
  // one log line. Different garbage counts as a change and is logged again.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(source.Get(tls));
  const std::string failed = "TLS configuration unusable";
  EXPECT_EQ(LogLines(failed), 1);
  Put(cert, "other garbage\n");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(source.Get(tls));
  EXPECT_EQ(LogLines(failed), 2);
  EXPECT_NE(logs_->text.find("tls: failed to find any PEM data in certificate input"),
            std::string::npos);
  // A missing file is a change as well, and brings the third failure line.
  fs::remove(cert);
  EXPECT_FALSE(source.Get(tls));
  EXPECT_EQ(LogLines(failed), 3);

  // Restored: the next handshake works.
  Replace(cert, Slurp(F("server.crt")));
  auto third = source.Get(tls);
  ASSERT_TRUE(third);
  EXPECT_TRUE(Handshake(third, {}).ok);
  // Logged only on the way from unusable to usable; the earlier switch between two good
  // certificates must not add to the count.
  EXPECT_EQ(LogLines("TLS configuration usable again"), 1);

  // A change of the record rebuilds too.
  tls.minVersion = TlsVersion::TLS13;
  // No file has changed since the last call, so Get has to compare the record it is given, not
  // just the files.
  auto fourth = source.Get(tls);
  ASSERT_TRUE(fourth);
  EXPECT_NE(fourth, third);
  EXPECT_FALSE(Handshake(fourth, {.maxVersion = TLS1_2_VERSION}).ok);
}

TEST_F(TlsContextTest, SourceFromSeveralThreads) {
  const std::string dir = gCerts->dir.path() + "/threads";
  fs::create_directories(dir);
  const std::string cert = dir + "/tls.crt";
  Replace(cert, Slurp(F("server.crt")));
  TlsServerConfig tls = Server();
  tls.certFile = cert;
  // Load is not called first: the first Get builds the context by itself.
  TlsContextSource source;
  std::vector<std::thread> threads;
  // Atomic because four threads add to it; 400 calls are made in all, and not one may come back
  // empty.
  std::atomic<int> missing = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!source.Get(tls)) ++missing;
      }
    });
  }
  // Both certificates are valid: a rotation never leaves a handshake
  // without a context.
  for (int i = 0; i < 10; ++i) Replace(cert, Slurp(F(i % 2 == 0 ? "server2.crt" : "server.crt")));
  // The threads use locals of this function by reference, so they must end before it does, and
  // before the count is read. The loop above ends with i = 9, an odd number, so server.crt is the
  // last one written.
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing, 0);
  // The last one written is served.
  EXPECT_EQ(Handshake(source.Get(tls), {}).servedCert, Slurp(F("server.crt")));
}

TEST_F(TlsContextTest, SourceSeesSymlinkSwap) {
  // Kubernetes' layout: tls.crt -> ..data/tls.crt, ..data -> a dated folder
  // that the kubelet replaces by swapping the ..data link.
  const std::string dir = gCerts->dir.path() + "/k8s";
  fs::create_directories(dir + "/v1");
  fs::create_directories(dir + "/v2");
  fs::copy_file(F("server.crt"), dir + "/v1/tls.crt");
  fs::copy_file(F("server2.crt"), dir + "/v2/tls.crt");
  // Link targets are relative to the folder of the link, so "v1" means the v1 folder next to it,
  // and tls.crt reaches its file through ..data.
  fs::create_directory_symlink("v1", dir + "/..data");
  fs::create_symlink("..data/tls.crt", dir + "/tls.crt");
  TlsServerConfig tls = Server();
  tls.certFile = dir + "/tls.crt";

  TlsContextSource source;
  EXPECT_EQ(Handshake(source.Get(tls), {}).servedCert, Slurp(F("server.crt")));
  fs::create_directory_symlink("v2", dir + "/..data_tmp");
  // Renaming replaces the link itself in one step, so there is no moment without ..data. Neither
  // the configured path nor the tls.crt link changes; only the file they lead to does, and the
  // source has to notice that.
  fs::rename(dir + "/..data_tmp", dir + "/..data");
  EXPECT_EQ(Handshake(source.Get(tls), {}).servedCert, Slurp(F("server2.crt")));
}

}  // namespace
}  // namespace vantorel::app
