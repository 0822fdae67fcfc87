// The web configuration file, read as the exporter toolkit reads it: a
// strict YAML decoding (unknown and repeated keys are errors), then the
// checks it runs at start, in its order. The error texts are those of the
// current toolkit ("missing one of cert or cert_file", "invalid ClientAuth:
// Foo", "client CA's have been configured without a Client Auth Policy");
// older releases spelled some of them differently.
// One concern, kept whole: the decoding and the checks share the field
// tables and must stay in the toolkit's order.
//
// Decoding follows go-yaml: type mismatches are collected under "yaml:
// unmarshal errors:", while a name the toolkit's own types refuse (cipher,
// curve, TLS version) or a broken merge key ends decoding at once with that
// error alone.
#include "config/web_config.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/document.hpp"
#include "config/load.hpp"
#include "config/scalar.hpp"
#include "util/text.hpp"

namespace vantorel::config {

namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarKind;

// Go's tls.CipherSuites(), the names the toolkit takes, with OpenSSL's
// names. The TLS 1.3 suites (no name here) are accepted and left out, as
// Go leaves them out of what it configures.
struct CipherName {
  std::string_view iana;
  std::string_view openssl;
};
constexpr std::array<CipherName, 17> kCiphers{{
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersions{{
    {"TLS10", TlsVersion::TLS10},
    {"TLS11", TlsVersion::TLS11},
    {"TLS12", TlsVersion::TLS12},
    {"TLS13", TlsVersion::TLS13},
}};

std::string_view VersionName(TlsVersion v) {
  for (const auto& [name, version] : kVersions) {
    if (version == v) return name;
  }
  return "?";
}

// The response headers the toolkit lets a file set, with their allowed
// values (none listed: any value).
constexpr std::array<std::string_view, 1> kNosniff{"nosniff"};
constexpr std::array<std::string_view, 2> kFrameOptions{"deny", "sameorigin"};
struct HeaderRule {
  std::string_view name;
  std::span<const std::string_view> values;
};
constexpr std::array<HeaderRule, 5> kHeaders{{
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", kNosniff},
    {"X-Frame-Options", kFrameOptions},
    {"X-XSS-Protection", {}},
    {"Content-Security-Policy", {}},
}};

// Every key of every record, and the merge key; the values of other keys
// are not kept while parsing (their keys are, to be reported).
constexpr std::array<std::string_view, 22> kKeys{"tls_server_config",
                                                 "http_server_config",
                                                 "rate_limit",
                                                 "basic_auth_users",
                                                 "cert",
                                                 "key",
                                                 "client_ca",
                                                 "cert_file",
                                                 "key_file",
                                                 "client_auth_type",
                                                 "client_ca_file",
                                                 "cipher_suites",
                                                 "curve_preferences",
                                                 "min_version",
                                                 "max_version",
                                                 "prefer_server_cipher_suites",
                                                 "client_allowed_sans",
                                                 "http2",
                                                 "headers",
                                                 "burst",
                                                 "interval",
                                                 "<<"};
// Mappings whose keys are free: user names and header names.
constexpr std::array<std::string_view, 2> kOpenKeys{"basic_auth_users", "headers"};

constexpr std::string_view kWantMap =
    "yaml: map merge requires map or sequence of maps as the value";

// How far aliases and merge keys may multiply the work: each node is
// decoded once at its own place, and this many more times through them.
constexpr size_t kMaxRepeatedNodes = 10000;

// Name and text pairs of a map, in file order, with the names seen.
struct Pairs {
  std::vector<std::pair<std::string, std::string>> items;
  std::unordered_set<std::string> names;
};

// The records as decoded, with what the checks after decoding need.
struct TlsDraft {
  TlsServerConfig c;
  std::string clientAuth;  // client_auth_type as written
  int ciphersGiven = 0;    // cipher_suites entries accepted, TLS 1.3 ones included
  bool sansGiven = false;  // client_allowed_sans given, even empty
};
struct HttpDraft {
  bool http2 = true;
  Pairs headers;
};
struct WebDraft {
  TlsDraft tls;
  HttpDraft http;
  Pairs users;
  RateLimitConfig rateLimit;
};

// A record given as null is zeroed, as Go zeroes a struct: versions fall
// back to Go's defaults (the same as ours), booleans to false.
TlsDraft TlsZero() {
  TlsDraft t;
  t.c.preferServerCipherSuites = false;
  return t;
}
HttpDraft HttpZero() { return HttpDraft{.http2 = false, .headers = {}}; }
WebDraft WebZero() { return WebDraft{TlsZero(), HttpZero(), {}, {}}; }

bool IsCollection(const Node& n) {
  return n.kind == NodeKind::Sequence || n.kind == NodeKind::Mapping;
}

bool IsMerge(const Node& n) {
  return n.kind == NodeKind::Scalar && n.value == "<<" &&
         (n.tag == "?" || yaml::ShortTag(n.tag) == "!!merge");
}

class Decoder {
 public:
  explicit Decoder(const yaml::Document& doc) : doc_(doc) {}

  const Node& At(int32_t i) const { return doc_.At(i); }
  std::vector<std::string>& Errors() { return errors_; }

  void Mismatch(const Node& n, ScalarKind resolved, std::string_view into) {
    errors_.push_back(yaml::MismatchLine(n, resolved, into));
  }

  // Ends decoding with this error alone.
  void Fatal(std::string msg) {
    if (!fatal_) fatal_ = std::move(msg);
  }

  // Counts one node decoded; false once decoding has ended.
  bool Step() {
    if (fatal_) return false;
    if (++steps_ > doc_.nodes.size() + kMaxRepeatedNodes) {
      Fatal("yaml: document contains excessive aliasing");
      return false;
    }
    return true;
  }

  template <class T>
  struct Field {
    std::string_view key;
    void (*decode)(Decoder&, const Node&, T&);
  };

  // A struct: a mapping fills the fields it names, null zeroes it, anything
  // else is one mismatch. Keys it lacks and keys given twice are errors.
  template <class T, size_t N>
  void Struct(const Node& n, T& out, const T& zero, std::string_view type,
              const std::array<Field<T>, N>& fields) {
    if (!Step() || !IsMapping(n, type)) {
      if (IsNull(n)) out = zero;
      return;
    }
    std::array<bool, N> done{};
    for (const auto& [k, v] : n.pairs) {
      if (!Step()) return;
      const Node& key = At(k);
      if (IsMerge(key)) {
        Merge(v, [&](const Node& m) { Struct(m, out, zero, type, fields); });
        continue;
      }
      if (IsCollection(key)) {
        Mismatch(key, ScalarKind::Str, "string");
        continue;
      }
      const auto* f = std::find_if(fields.begin(), fields.end(),
                                   [&](const Field<T>& x) { return x.key == key.value; });
      if (f == fields.end()) {
        errors_.push_back(
            fmt::format("line {}: field {} not found in type {}", key.line, key.value, type));
        continue;
      }
      const auto i = static_cast<size_t>(f - fields.begin());
      if (done[i]) {
        errors_.push_back(
            fmt::format("line {}: field {} already set in type {}", key.line, key.value, type));
        continue;
      }
      done[i] = true;
      if (v >= 0) f->decode(*this, At(v), out);
    }
  }

  // A map of names to texts. A name given twice is an error at its value.
  void Map(const Node& n, Pairs& out, std::string_view type, std::string_view valueType) {
    if (!Step() || !IsMapping(n, type)) {
      if (IsNull(n)) out = Pairs{};
      return;
    }
    for (const auto& [k, v] : n.pairs) {
      if (!Step()) return;
      const Node& key = At(k);
      if (IsMerge(key)) {
        Merge(v, [&](const Node& m) { Map(m, out, type, valueType); });
        continue;
      }
      if (IsCollection(key)) {
        Mismatch(key, ScalarKind::Str, "string");
        continue;
      }
      if (v < 0) continue;
      const Node& value = At(v);
      if (IsCollection(value)) {
        Mismatch(value, ScalarKind::Str, valueType);
        continue;
      }
      if (!out.names.insert(key.value).second) {
        errors_.push_back(
            fmt::format("line {}: key {} already set in map", value.line, util::Quote(key.value)));
        continue;
      }
      out.items.emplace_back(key.value, IsNull(value) ? std::string() : value.value);
    }
  }

  // A list: null empties it, a sequence replaces it item by item, anything
  // else is one mismatch. True when a sequence was read.
  template <class Clear, class Item>
  bool List(const Node& n, std::string_view type, Clear clear, Item item) {
    if (IsNull(n)) {
      clear();
      return false;
    }
    if (n.kind == NodeKind::Scalar) {
      Mismatch(n, yaml::Resolve(n).kind, type);
      return false;
    }
    if (n.kind == NodeKind::Mapping) {
      Mismatch(n, ScalarKind::Str, type);
      return false;
    }
    clear();
    for (const int32_t i : n.items) {
      if (!Step()) break;
      item(At(i));
    }
    return true;
  }

  // The text handed to a type that reads itself from a string (a cipher, a
  // curve, a version). nullopt when the type is not asked: `zero` then says
  // the value was null (go-yaml zeroes the field), else a mismatch was
  // recorded (a collection, or a quoted "null" where a number is stored).
  std::optional<std::string> CustomText(const Node& n, std::string_view type, bool& zero) {
    zero = IsNull(n);
    if (zero) return std::nullopt;
    if (IsCollection(n)) {
      Mismatch(n, ScalarKind::Str, "string");
      return std::nullopt;
    }
    if (n.tag == "!" && (n.value == "null" || n.value == "~")) {
      Mismatch(n, ScalarKind::Str, type);
      return std::nullopt;
    }
    return n.value;
  }

  Result<void> Finish() const {
    if (fatal_) return Fail(*fatal_);
    return yaml::UnmarshalErrors(errors_);
  }

 private:
  static bool IsNull(const Node& n) {
    return n.kind == NodeKind::Null ||
           (n.kind == NodeKind::Scalar && yaml::Resolve(n).kind == ScalarKind::Null);
  }

  // True for a mapping; a mismatch for anything else but null.
  bool IsMapping(const Node& n, std::string_view type) {
    switch (n.kind) {
      case NodeKind::Mapping:
        return true;
      case NodeKind::Null:
        return false;
      case NodeKind::Scalar:
        if (!IsNull(n)) Mismatch(n, yaml::Resolve(n).kind, type);
        return false;
      case NodeKind::Sequence:
        Mismatch(n, ScalarKind::Str, type);
        return false;
    }
    return false;
  }

  // A merge key's value: a mapping, or a sequence of them applied last to
  // first (earlier ones win), each read into the same record.
  template <class Into>
  void Merge(int32_t v, Into into) {
    if (v < 0) return;
    if (std::find(merging_.begin(), merging_.end(), v) != merging_.end()) {
      Fatal("yaml: anchor value contains itself");
      return;
    }
    if (merging_.size() >= static_cast<size_t>(yaml::kMaxDepth)) {
      Fatal(fmt::format("yaml: exceeded max depth of {}", yaml::kMaxDepth));
      return;
    }
    merging_.push_back(v);
    const Node& m = At(v);
    if (m.kind == NodeKind::Mapping) {
      into(m);
    } else if (m.kind == NodeKind::Sequence) {
      for (auto it = m.items.rbegin(); it != m.items.rend() && !fatal_; ++it) {
        if (At(*it).kind != NodeKind::Mapping) {
          Fatal(std::string(kWantMap));
          break;
        }
        into(At(*it));
      }
    } else {
      Fatal(std::string(kWantMap));
    }
    merging_.pop_back();
  }

  const yaml::Document& doc_;
  std::vector<std::string> errors_;
  std::optional<std::string> fatal_;
  std::vector<int32_t> merging_;
  size_t steps_ = 0;
};

using D = Decoder;

// key: a secret, decoded through a local type Go names config.plain.
void Secret(D& d, const Node& n, std::string& out) {
  if (IsCollection(n)) {
    d.Mismatch(n, ScalarKind::Str, "config.plain");
    return;
  }
  yaml::ReadText(n, out, d.Errors());
}

void Version(D& d, const Node& n, TlsVersion& out, TlsVersion zero) {
  bool isZero = false;
  const auto text = d.CustomText(n, "web.TLSVersion", isZero);
  if (isZero) out = zero;  // Go's zero version means its default
  if (!text) return;
  for (const auto& [name, version] : kVersions) {
    if (name == *text) {
      out = version;
      return;
    }
  }
  d.Fatal("unknown TLS version: " + *text);
}

void Ciphers(D& d, const Node& n, TlsDraft& t) {
  d.List(
      n, "[]web.Cipher",
      [&] {
        t.c.cipherSuites.clear();
        t.ciphersGiven = 0;
      },
      [&](const Node& item) {
        bool isZero = false;
        const auto text = d.CustomText(item, "web.Cipher", isZero);
        // Go would keep a null entry as cipher 0, which no handshake can
        // use; refusing it says so.
        if (isZero) d.Fatal("unknown cipher: ");
        if (!text) return;
        for (const auto& c : kCiphers) {
          if (c.iana == *text) {
            ++t.ciphersGiven;
            if (!c.openssl.empty()) t.c.cipherSuites.emplace_back(c.openssl);
            return;
          }
        }
        d.Fatal("unknown cipher: " + *text);
      });
}

void Curves(D& d, const Node& n, TlsDraft& t) {
  d.List(
      n, "[]web.Curve", [&] { t.c.curvePreferences.clear(); },
      [&](const Node& item) {
        bool isZero = false;
        const auto text = d.CustomText(item, "web.Curve", isZero);
        if (isZero) d.Fatal("unknown curve: ");  // as for ciphers
        if (!text) return;
        for (const auto& [name, group] : kCurves) {
          if (name == *text) {
            t.c.curvePreferences.emplace_back(group);
            return;
          }
        }
        d.Fatal("unknown curve: " + *text);
      });
}

void Sans(D& d, const Node& n, TlsDraft& t) {
  t.sansGiven = d.List(
      n, "[]string", [&] { t.c.clientAllowedSans.clear(); },
      [&](const Node& item) {
        std::string san;
        if (IsCollection(item)) {
          d.Mismatch(item, ScalarKind::Str, "string");
          return;
        }
        yaml::ReadText(item, san, d.Errors());
        t.c.clientAllowedSans.push_back(std::move(san));
      });
}

const std::array<D::Field<TlsDraft>, 13> kTlsFields{{
    {"cert", [](D& d, const Node& n, TlsDraft& t) { yaml::ReadText(n, t.c.cert, d.Errors()); }},
    {"key", [](D& d, const Node& n, TlsDraft& t) { Secret(d, n, t.c.key); }},
    {"client_ca",
     [](D& d, const Node& n, TlsDraft& t) { yaml::ReadText(n, t.c.clientCa, d.Errors()); }},
    {"cert_file",
     [](D& d, const Node& n, TlsDraft& t) { yaml::ReadText(n, t.c.certFile, d.Errors()); }},
    {"key_file",
     [](D& d, const Node& n, TlsDraft& t) { yaml::ReadText(n, t.c.keyFile, d.Errors()); }},
    {"client_auth_type",
     [](D& d, const Node& n, TlsDraft& t) { yaml::ReadText(n, t.clientAuth, d.Errors()); }},
    {"client_ca_file",
     [](D& d, const Node& n, TlsDraft& t) { yaml::ReadText(n, t.c.clientCaFile, d.Errors()); }},
    {"cipher_suites", Ciphers},
    {"curve_preferences", Curves},
    {"min_version",
     [](D& d, const Node& n, TlsDraft& t) { Version(d, n, t.c.minVersion, TlsVersion::TLS12); }},
    {"max_version",
     [](D& d, const Node& n, TlsDraft& t) { Version(d, n, t.c.maxVersion, TlsVersion::TLS13); }},
    {"prefer_server_cipher_suites",
     [](D& d, const Node& n, TlsDraft& t) {
       yaml::ReadBool(n, t.c.preferServerCipherSuites, d.Errors());
     }},
    {"client_allowed_sans", Sans},
}};

const std::array<D::Field<HttpDraft>, 2> kHttpFields{{
    {"http2", [](D& d, const Node& n, HttpDraft& h) { yaml::ReadBool(n, h.http2, d.Errors()); }},
    {"headers",
     [](D& d, const Node& n, HttpDraft& h) { d.Map(n, h.headers, "map[string]string", "string"); }},
}};

const std::array<D::Field<RateLimitConfig>, 2> kRateLimitFields{{
    {"burst", [](D& d, const Node& n,
                 RateLimitConfig& r) { yaml::ReadInteger(n, r.burst, false, d.Errors()); }},
    {"interval", [](D& d, const Node& n,
                    RateLimitConfig& r) { yaml::ReadInteger(n, r.intervalNs, true, d.Errors()); }},
}};

const std::array<D::Field<WebDraft>, 4> kWebFields{{
    {"tls_server_config",
     [](D& d, const Node& n, WebDraft& w) {
       d.Struct(n, w.tls, TlsZero(), "web.TLSConfig", kTlsFields);
     }},
    {"http_server_config",
     [](D& d, const Node& n, WebDraft& w) {
       d.Struct(n, w.http, HttpZero(), "web.HTTPConfig", kHttpFields);
     }},
    {"rate_limit",
     [](D& d, const Node& n, WebDraft& w) {
       d.Struct(n, w.rateLimit, RateLimitConfig{}, "web.RateLimiterConfig", kRateLimitFields);
     }},
    {"basic_auth_users",
     [](D& d, const Node& n, WebDraft& w) {
       d.Map(n, w.users, "map[string]config.Secret", "config.plain");
     }},
}};

Result<void> CheckHeaders(const Pairs& headers) {
  for (const auto& [name, value] : headers.items) {
    const auto* rule = std::find_if(kHeaders.begin(), kHeaders.end(),
                                    [&](const HeaderRule& r) { return r.name == name; });
    if (rule == kHeaders.end()) {
      return Fail(fmt::format("HTTP header {} can not be configured", util::Quote(name)));
    }
    if (rule->values.empty() ||
        std::find(rule->values.begin(), rule->values.end(), value) != rule->values.end()) {
      continue;
    }
    std::string allowed;
    for (const auto v : rule->values) {
      allowed += allowed.empty() ? "" : " ";
      allowed += util::Quote(v);
    }
    return Fail(fmt::format("invalid value for {}. Expected one of: [{}], but got: {}", name,
                            allowed, util::Quote(value)));
  }
  return {};
}

std::string Rune(unsigned char c) {
  std::string out;
  util::AppendRune(out, c);
  return out;
}

// What Go's bcrypt.Cost checks, with its texts.
Result<void> CheckBcryptCost(std::string_view hash) {
  if (hash.size() < 59) {
    return Fail("crypto/bcrypt: hashedSecret too short to be a bcrypted password");
  }
  const auto at = [&](size_t i) { return static_cast<unsigned char>(hash[i]); };
  if (at(0) != '$') {
    return Fail(fmt::format(
        "crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with '{}'",
        Rune(at(0))));
  }
  if (at(1) > '2') {
    return Fail(
        fmt::format("crypto/bcrypt: bcrypt algorithm version '{}' requested is newer "
                    "than current version '2'",
                    Rune(at(1))));
  }
  // Two characters after the version (and its optional minor letter), read
  // as strconv.Atoi reads them.
  const std::string_view digits = hash.substr(at(2) != '$' ? 4 : 3, 2);
  std::string_view body = digits;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  int cost = 0;
  for (const char c : body) {
    if (c < '0' || c > '9') {
      return Fail(fmt::format("strconv.Atoi: parsing {}: invalid syntax", util::Quote(digits)));
    }
    cost = cost * 10 + (c - '0');
  }
  if (digits[0] == '-') cost = -cost;
  if (cost < 4 || cost > 31) {
    return Fail(fmt::format("crypto/bcrypt: cost {} is outside allowed range (4,31)", cost));
  }
  return {};
}

// libxcrypt verifies against any hash form it knows (DES, MD5, SHA-crypt)
// and reads only the salt of a bcrypt hash, so a truncated one would still
// match: only whole bcrypt hashes are taken.
bool IsWholeBcryptHash(std::string_view h) {
  if (h.size() != 60) return false;
  if (!h.starts_with("$2a$") && !h.starts_with("$2b$") && !h.starts_with("$2x$") &&
      !h.starts_with("$2y$")) {
    return false;
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(h[4]) || !digit(h[5]) || h[6] != '$') return false;
  return std::all_of(h.begin() + 7, h.end(), [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '/';
  });
}

Result<void> CheckUsers(const Pairs& users) {
  for (const auto& [name, hash] : users.items) {
    if (auto r = CheckBcryptCost(hash); !r) return r;
    if (!IsWholeBcryptHash(hash)) {
      return Fail(
          fmt::format("basic_auth_users: the hash of user {} is not a whole bcrypt hash "
                      "($2a$, $2b$, $2x$ or $2y$, 60 characters)",
                      util::Quote(name)));
    }
  }
  return {};
}

Result<ClientAuth> ParseClientAuth(const std::string& text) {
  if (text.empty() || text == "NoClientCert") return ClientAuth::NoClientCert;
  if (text == "RequestClientCert") return ClientAuth::RequestClientCert;
  if (text == "RequireAnyClientCert" || text == "RequireClientCert") {
    return ClientAuth::RequireAnyClientCert;
  }
  if (text == "VerifyClientCertIfGiven") return ClientAuth::VerifyClientCertIfGiven;
  if (text == "RequireAndVerifyClientCert") return ClientAuth::RequireAndVerifyClientCert;
  return Fail("invalid ClientAuth: " + text);
}

Result<void> CheckTls(TlsDraft& t) {
  TlsServerConfig& c = t.c;
  c.enabled = !c.certFile.empty() || !c.cert.empty() || !c.keyFile.empty() || !c.key.empty() ||
              !c.clientCaFile.empty() || !c.clientCa.empty() || !t.clientAuth.empty();
  if (!c.enabled) return {};
  if (c.certFile.empty() && c.cert.empty()) return Fail("missing one of cert or cert_file");
  if (c.keyFile.empty() && c.key.empty()) return Fail("missing one of key or key_file");
  auto auth = ParseClientAuth(t.clientAuth);
  if (!auth) return std::unexpected(auth.error());
  c.clientAuth = *auth;
  if ((!c.clientCaFile.empty() || !c.clientCa.empty()) &&
      c.clientAuth == ClientAuth::NoClientCert) {
    return Fail("client CA's have been configured without a Client Auth Policy");
  }
  if (t.sansGiven && c.clientAuth != ClientAuth::RequireAnyClientCert &&
      c.clientAuth != ClientAuth::RequireAndVerifyClientCert) {
    return Fail(
        "client_allowed_sans requires client_auth_type to be one of RequireAnyClientCert or "
        "RequireAndVerifyClientCert");
  }
  // The toolkit takes this and then fails every handshake; refusing the
  // file says why at start.
  if (c.minVersion > c.maxVersion) {
    return Fail(fmt::format("min_version {} is higher than max_version {}: no TLS version is left",
                            VersionName(c.minVersion), VersionName(c.maxVersion)));
  }
  c.tls13Only = t.ciphersGiven > 0 && c.cipherSuites.empty();
  return {};
}

// Go's filepath.Clean, lexically: no ".", no "dir/..", no doubled or
// trailing "/"; empty becomes ".".
std::string CleanPath(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string JoinDir(std::string_view dir, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return CleanPath(dir.empty() ? path : std::string(dir) + "/" + path);
}

}  // namespace

Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view dir) {
  const yaml::StrictShape shape{.keys = kKeys, .openKeys = kOpenKeys, .depth = 3};
  auto doc = yaml::ParseFirstDocumentStrict(text, shape);
  if (!doc) return std::unexpected(doc.error());
  WebDraft w;
  if (*doc) {
    Decoder d(**doc);
    d.Struct(d.At((*doc)->root), w, WebZero(), "web.Config", kWebFields);
    if (auto r = d.Finish(); !r) return std::unexpected(r.error());
  }
  if (auto r = CheckHeaders(w.http.headers); !r) return std::unexpected(r.error());
  if (auto r = CheckUsers(w.users); !r) return std::unexpected(r.error());
  if (auto r = CheckTls(w.tls); !r) return std::unexpected(r.error());

  WebConfig cfg;
  cfg.tls = std::move(w.tls.c);
  cfg.tls.certFile = JoinDir(dir, cfg.tls.certFile);
  cfg.tls.keyFile = JoinDir(dir, cfg.tls.keyFile);
  cfg.tls.clientCaFile = JoinDir(dir, cfg.tls.clientCaFile);
  cfg.http.http2 = w.http.http2;
  cfg.http.headers = std::move(w.http.headers.items);
  cfg.users = std::move(w.users.items);
  cfg.rateLimit = w.rateLimit;
  return cfg;
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return std::unexpected(text.error());
  const auto slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : CleanPath(slash == 0 ? "/" : path.substr(0, slash));
  return ParseWebConfig(*text, dir);
}

}  // namespace vantorel::config
