// One concern: turning the web configuration's TLS record into an OpenSSL
// context as the exporter toolkit configures Go's TLS (certificates, the
// client-certificate policy and allowed SANs, versions, ciphers, curves,
// ALPN), with the toolkit's error texts, and rebuilding it when its files
// change. Most of its length is OpenSSL's calling convention and those texts.
#include "app/tls_context.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "util/fd.hpp"

namespace vantorel::app {
namespace {

using config::ClientAuth;
using config::TlsServerConfig;
using config::TlsVersion;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// A certificate file, even a large CA bundle, is far below this; the bound
// keeps a path such as /dev/zero from exhausting memory.
constexpr size_t kMaxPemBytes = size_t{16} << 20;

// The reason of the oldest queued OpenSSL error, and an empty queue after.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text != nullptr ? text : fmt::format("error {:#x}", code);
  } else {
    reason = "unknown error";
  }
  ERR_clear_error();
  return reason;
}

// Wipes secret text before its memory goes back.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// os.ReadFile's failures, worded as Go words them.
Result<std::string> ReadWholeFile(const std::string& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  auto text = util::ReadAll(fd.get(), {.maxBytes = kMaxPemBytes});
  if (!text) return Fail(SysError("read", path, text.error().err));
  return std::move(*text);
}

// The file's text when a path is set, else the inline text.
Result<std::string> ReadPem(const std::string& path, const std::string& inlineText,
                            std::string_view key) {
  if (path.empty()) return inlineText;
  auto text = ReadWholeFile(path);
  if (!text)
    return Fail(fmt::format("failed to read {} ({}): {}", key, path, text.error().message));
  return text;
}

// One PEM block as Go's pem.Decode yields it: its type and its bytes.
struct PemBlock {
  std::string type;
  std::string der;
  ~PemBlock() { Wipe(der); }  // key blocks are secret
  PemBlock() = default;
  PemBlock(PemBlock&&) = default;
  PemBlock& operator=(PemBlock&&) = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
};

// Every PEM block of the text, in order; text between blocks is skipped,
// as Go skips it. Stops at the first malformed block.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.empty()) return blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::bad_alloc();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PemBlock block;
    block.type = name;
    block.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    blocks.push_back(std::move(block));
  }
  ERR_clear_error();  // the end of the text queues "no start line"
  return blocks;
}

X509Ptr ParseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Go's %v of a string slice: [a b c].
std::string GoList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

struct KeyPair {
  std::vector<X509Ptr> chain;  // the leaf first
  PkeyPtr key;
};

// tls.X509KeyPair: the same checks in the same order, with its texts.
Result<KeyPair> ParseKeyPair(std::string_view certPem, std::string_view keyPem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  for (const PemBlock& block : PemBlocks(certPem)) {
    if (block.type != "CERTIFICATE") {
      skipped.push_back(block.type);
      continue;
    }
    X509Ptr cert = ParseCert(block.der);
    ERR_clear_error();
    if (!cert) return Fail("x509: malformed certificate");
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Fail(fmt::format(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        GoList(skipped)));
  }

  skipped.clear();
  const PemBlock* keyBlock = nullptr;
  std::vector<PemBlock> keyBlocks = PemBlocks(keyPem);
  for (const PemBlock& block : keyBlocks) {
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
    skipped.push_back(block.type);
  }
  if (keyBlock == nullptr) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Fail(fmt::format(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        GoList(skipped)));
  }
  // PKCS #1, PKCS #8 and SEC 1, as Go tries them; an encrypted key fails.
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  ERR_clear_error();
  if (!pair.key) return Fail("tls: failed to parse private key");

  EVP_PKEY* pub = X509_get0_pubkey(pair.chain[0].get());
  ERR_clear_error();
  if (pub == nullptr) return Fail("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(pair.key.get())) {
    return Fail("tls: private key type does not match public key type");
  }
  if (X509_check_private_key(pair.chain[0].get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return pair;
}

std::string AsnTimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return "?";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Go serves an expired certificate and lets every client fail; refusing it
// here names the problem once, where the operator looks.
Result<void> CheckValidity(X509* leaf, const std::string& where) {
  const ASN1_TIME* notBefore = X509_get0_notBefore(leaf);
  const ASN1_TIME* notAfter = X509_get0_notAfter(leaf);
  if (X509_cmp_current_time(notAfter) < 0) {
    return Fail(fmt::format("the server certificate in {} has expired: not after {}", where,
                            AsnTimeText(notAfter)));
  }
  if (X509_cmp_current_time(notBefore) > 0) {
    return Fail(fmt::format("the server certificate in {} is not valid yet: not before {}", where,
                            AsnTimeText(notBefore)));
  }
  ERR_clear_error();
  return {};
}

// net.IP's String(): IPv4 (also mapped into IPv6) as a dotted quad, IPv6
// with the first longest run of two or more zero groups written "::".
std::string GoIpString(const unsigned char* b, int len) {
  static constexpr unsigned char kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 16 && std::memcmp(b, kV4Prefix, sizeof kV4Prefix) == 0) {
    b += 12;
    len = 4;
  }
  if (len == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (len != 16) {
    std::string hex = "?";
    for (int i = 0; i < len; ++i) hex += fmt::format("{:02x}", b[i]);
    return hex;
  }
  int groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j > i ? j : i + 1;
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string Ia5Text(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The leaf's DNS names, e-mail addresses, IP addresses and URIs, as Go's
// x509 package lists them.
std::vector<std::string> SanValues(X509* cert) {
  std::vector<std::string> values;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return values;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    switch (name->type) {
      case GEN_DNS:
        values.push_back(Ia5Text(name->d.dNSName));
        break;
      case GEN_EMAIL:
        values.push_back(Ia5Text(name->d.rfc822Name));
        break;
      case GEN_URI:
        values.push_back(Ia5Text(name->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD:
        values.push_back(GoIpString(ASN1_STRING_get0_data(name->d.iPAddress),
                                    ASN1_STRING_length(name->d.iPAddress)));
        break;
      default:
        break;
    }
  }
  return values;
}

// What the certificate check of one context needs. The context owns it
// (freed with the SSL_CTX through its ex_data slot), so it lives exactly as
// long as any connection that may call the check.
struct PeerPolicy {
  bool verifyChain = false;
  std::vector<std::string> allowedSans;
};

void FreePolicy(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                void* /*argp*/) {
  delete static_cast<PeerPolicy*>(ptr);
}

int PolicySlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePolicy);
  return slot;
}

// Replaces OpenSSL's chain check: the policies that never verify accept
// any certificate; the allow-list applies to the leaf either way.
int CheckPeer(X509_STORE_CTX* store, void* arg) {
  const auto* policy = static_cast<const PeerPolicy*>(arg);
  if (policy->verifyChain && X509_verify_cert(store) <= 0) return 0;
  if (policy->allowedSans.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) {
    for (const std::string& value : SanValues(leaf)) {
      if (std::ranges::find(policy->allowedSans, value) != policy->allowedSans.end()) return 1;
    }
  }
  ERR_clear_error();
  log::Debug("TLS handshake refused: could not find allowed SANs in client cert, found: {}",
             GoList(policy->allowedSans));
  // Maps to the bad_certificate alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// HTTP/1.1 when the client offers it; never h2, which the server does not
// speak. Without it, no protocol is selected and the client goes on.
int SelectAlpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outLen,
               const unsigned char* in, unsigned int inLen, void* /*arg*/) {
  static constexpr std::string_view kHttp11 = "http/1.1";
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kHttp11) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int OpenSslVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::TLS10:
      return TLS1_VERSION;
    case TlsVersion::TLS11:
      return TLS1_1_VERSION;
    case TlsVersion::TLS12:
      return TLS1_2_VERSION;
    case TlsVersion::TLS13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

std::string_view VersionName(TlsVersion v) {
  switch (v) {
    case TlsVersion::TLS10:
      return "TLS10";
    case TlsVersion::TLS11:
      return "TLS11";
    case TlsVersion::TLS12:
      return "TLS12";
    case TlsVersion::TLS13:
      return "TLS13";
  }
  return "?";
}

std::string Join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ":"));
}

// "cert_file (<path>)" or "cert": where a PEM text came from, for errors.
std::string Where(const std::string& path, std::string_view fileKey, std::string_view inlineKey) {
  return path.empty() ? std::string(inlineKey) : fmt::format("{} ({})", fileKey, path);
}

Result<void> SetClientAuth(SSL_CTX* ctx, const TlsServerConfig& tls) {
  const bool demandsCert = tls.clientAuth == ClientAuth::RequireAnyClientCert ||
                           tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (!tls.clientAllowedSans.empty() && !demandsCert) {
    // Otherwise a client that sends no certificate would pass the list.
    return Fail(
        "client_allowed_sans requires client_auth_type to be one of RequireAnyClientCert or "
        "RequireAndVerifyClientCert");
  }
  const bool hasCa = !tls.clientCaFile.empty() || !tls.clientCa.empty();
  if (hasCa && tls.clientAuth == ClientAuth::NoClientCert) {
    return Fail("client CA's have been configured without a Client Auth Policy");
  }
  if (tls.clientAuth == ClientAuth::NoClientCert) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }

  const bool verify = tls.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                      tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (hasCa) {
    std::string text;
    if (!tls.clientCaFile.empty()) {
      // The toolkit passes this read error on bare.
      auto read = ReadWholeFile(tls.clientCaFile);
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    } else {
      text = tls.clientCa;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // Blocks of other types and certificates that do not parse are skipped,
    // as x509.CertPool's AppendCertsFromPEM skips them.
    for (const PemBlock& block : PemBlocks(text)) {
      if (block.type != "CERTIFICATE") continue;
      X509Ptr cert = ParseCert(block.der);
      if (!cert) continue;
      if (X509_STORE_add_cert(store, cert.get()) != 1 ||
          SSL_CTX_add_client_CA(ctx, cert.get()) != 1) {
        return Fail(fmt::format("cannot use the client CA certificate in {}: {}",
                                Where(tls.clientCaFile, "client_ca_file", "client_ca"),
                                OpenSslReason()));
      }
      ++added;
    }
    ERR_clear_error();
    if (added == 0) {
      // Go would start and then refuse every client certificate.
      return Fail(fmt::format("failed to find any PEM certificate in {}",
                              Where(tls.clientCaFile, "client_ca_file", "client_ca")));
    }
  } else if (verify) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
    log::Warn(
        "client_auth_type {} without client_ca_file or client_ca: client certificates are "
        "verified against the system's CA certificates",
        tls.clientAuth == ClientAuth::VerifyClientCertIfGiven ? "VerifyClientCertIfGiven"
                                                              : "RequireAndVerifyClientCert");
  }

  int mode = SSL_VERIFY_PEER;
  if (demandsCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, nullptr);

  auto policy = std::make_unique<PeerPolicy>();
  policy->verifyChain = verify;
  policy->allowedSans = tls.clientAllowedSans;
  if (SSL_CTX_set_ex_data(ctx, PolicySlot(), policy.get()) != 1) throw std::bad_alloc();
  SSL_CTX_set_cert_verify_callback(ctx, CheckPeer, policy.release());
  return {};
}

Result<void> SetProtocols(SSL_CTX* ctx, const TlsServerConfig& tls) {
  TlsVersion min = tls.minVersion;
  // No TLS 1.2 suite is left, and OpenSSL refuses an empty list.
  if (tls.tls13Only) min = std::max(min, TlsVersion::TLS13);
  if (tls.minVersion < TlsVersion::TLS12) {
    log::Warn(
        "min_version {}: OpenSSL refuses TLS 1.0 and 1.1 at its security level, which is not "
        "lowered, so clients need TLS 1.2 or later",
        VersionName(tls.minVersion));
  }
  if (tls.maxVersion < TlsVersion::TLS12) {
    log::Warn(
        "max_version {}: OpenSSL refuses TLS 1.0 and 1.1 at its security level, so no TLS "
        "handshake can succeed",
        VersionName(tls.maxVersion));
  }
  if (SSL_CTX_set_min_proto_version(ctx, OpenSslVersion(min)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, OpenSslVersion(tls.maxVersion)) != 1) {
    return Fail(fmt::format("cannot set the TLS versions: {}", OpenSslReason()));
  }
  if (!tls.cipherSuites.empty() && !tls.tls13Only &&
      SSL_CTX_set_cipher_list(ctx, Join(tls.cipherSuites).c_str()) != 1) {
    return Fail(fmt::format("cipher_suites: OpenSSL supports none of {}: {}",
                            Join(tls.cipherSuites), OpenSslReason()));
  }
  if (!tls.curvePreferences.empty()) {
    // Writable: the macro casts its argument to char*.
    std::string groups = Join(tls.curvePreferences);
    if (SSL_CTX_set1_groups_list(ctx, groups.data()) != 1) {
      return Fail(
          fmt::format("curve_preferences: OpenSSL refuses {}: {}", groups, OpenSslReason()));
    }
  }
  return {};
}

Result<void> SetKeyPair(SSL_CTX* ctx, const TlsServerConfig& tls) {
  if (tls.certFile.empty() && tls.cert.empty()) return Fail("missing one of cert or cert_file");
  if (tls.keyFile.empty() && tls.key.empty()) return Fail("missing one of key or key_file");
  auto certPem = ReadPem(tls.certFile, tls.cert, "cert_file");
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = ReadPem(tls.keyFile, tls.key, "key_file");
  if (!keyPem) return std::unexpected(keyPem.error());
  auto pair = ParseKeyPair(*certPem, *keyPem);
  Wipe(*keyPem);
  if (!pair) return Fail("failed to load X509KeyPair: " + pair.error().message);

  const std::string where = Where(tls.certFile, "cert_file", "cert");
  if (auto valid = CheckValidity(pair->chain[0].get(), where); !valid) return valid;

  // OpenSSL refuses what its security level forbids (an RSA key below 2048
  // bits, a SHA-1 signature): say so rather than fail every handshake.
  if (SSL_CTX_use_certificate(ctx, pair->chain[0].get()) != 1) {
    return Fail(
        fmt::format("OpenSSL refuses the server certificate in {}: {}", where, OpenSslReason()));
  }
  for (size_t i = 1; i < pair->chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get()) != 1) {
      return Fail(
          fmt::format("OpenSSL refuses a chain certificate in {}: {}", where, OpenSslReason()));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(fmt::format("OpenSSL refuses the private key in {}: {}",
                            Where(tls.keyFile, "key_file", "key"), OpenSslReason()));
  }
  return {};
}

// Every setting of the record that the handshake depends on.
auto Tie(const TlsServerConfig& t) {
  return std::tie(t.certFile, t.keyFile, t.clientCaFile, t.cert, t.key, t.clientCa, t.clientAuth,
                  t.clientAllowedSans, t.minVersion, t.maxVersion, t.cipherSuites, t.tls13Only,
                  t.curvePreferences, t.preferServerCipherSuites, t.enabled);
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const TlsServerConfig& tls) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(fmt::format("cannot create a TLS context: {}", OpenSslReason()));
  SSL_CTX* c = ctx.get();

  if (auto r = SetKeyPair(c, tls); !r) return std::unexpected(r.error());
  if (auto r = SetProtocols(c, tls); !r) return std::unexpected(r.error());
  if (auto r = SetClientAuth(c, tls); !r) return std::unexpected(r.error());

  uint64_t options = SSL_OP_NO_RENEGOTIATION;  // Go's server never renegotiates
  if (tls.preferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(c, options);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // Without it, OpenSSL refuses to resume a session when client
  // certificates are asked for.
  static constexpr std::string_view kSessionContext = "vantorel";
  SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 static_cast<unsigned int>(kSessionContext.size()));
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  ERR_clear_error();

  // The context takes the handle over.
  auto out = std::make_shared<boost::asio::ssl::context>(ctx.get());
  (void)ctx.release();
  return out;
}

Result<void> TlsContextSource::Load(const TlsServerConfig& tls) {
  util::MutexLock lock(mu_);
  return RebuildLocked(tls);
}

std::shared_ptr<boost::asio::ssl::context> TlsContextSource::Get(const TlsServerConfig& current) {
  util::MutexLock lock(mu_);
  if (built_ && Tie(record_) == Tie(current) && StampFiles(current) == stamps_) return context_;
  const bool recovering = built_ && !context_;
  if (auto r = RebuildLocked(current); !r) {
    log::Error("TLS configuration unusable, new TLS connections fail until it is fixed: {}",
               r.error().message);
  } else if (recovering) {
    log::Info("TLS configuration usable again");
  }
  return context_;
}

TlsContextSource::Stamps TlsContextSource::StampFiles(const TlsServerConfig& tls) {
  Stamps stamps;
  const std::string* paths[] = {&tls.certFile, &tls.keyFile, &tls.clientCaFile};
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (paths[i]->empty()) continue;
    struct stat st {};
    FileStamp& s = stamps[i];
    if (::stat(paths[i]->c_str(), &st) != 0) {
      s.err = errno;
      continue;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.ctimeSec = st.st_ctim.tv_sec;
    s.ctimeNsec = st.st_ctim.tv_nsec;
  }
  return stamps;
}

Result<void> TlsContextSource::RebuildLocked(const TlsServerConfig& tls) {
  // Stamped before reading: a change during the build shows on the next call.
  stamps_ = StampFiles(tls);
  record_ = tls;
  built_ = true;
  auto made = MakeTlsContext(tls);
  if (!made) {
    context_.reset();
    return std::unexpected(made.error());
  }
  context_ = std::move(*made);
  return {};
}

}  // namespace vantorel::app
