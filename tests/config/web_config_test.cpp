// The web configuration file: a table of bad files with the exact error
// each gives, and a table of good files with what they decode to.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "config/web_config.hpp"
#include "support/support.hpp"

namespace vantorel::config {
namespace {

// dave / dave123, from the toolkit's own tests.
const std::string kHash = "$2y$10$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq";
// cert and key, so TLS is on and the later checks run.
const std::string kTls = "tls_server_config:\n  cert_file: c.crt\n  key_file: c.key\n";

// Flattens a config into one line, so that two configs can be compared as strings and a failed
// comparison shows all the printed values side by side. The good-file table sees a difference only
// in what is printed here, so a new field of WebConfig that is not added to the format goes
// unchecked.
std::string Describe(const WebConfig& c) {
  const TlsServerConfig& t = c.tls;
  // Doubled braces print as single ones, and {:?} prints text quoted and escaped, so an empty path
  // shows as "". The casts hand fmt plain integers in place of the enum values. The arguments must
  // stay in the order of the labels: two swapped fields of the same type still compile and appear
  // under each other's name.
  return fmt::format(
      "tls{{enabled={} cert_file={:?} key_file={:?} client_ca_file={:?} cert={:?} key={:?} "
      "client_ca={:?} auth={} sans={} min={:#x} max={:#x} ciphers={} tls13only={} curves={} "
      "prefer={}}} http2={} headers={} users={} rate{{interval={} burst={}}}",
      t.enabled, t.certFile, t.keyFile, t.clientCaFile, t.cert, t.key, t.clientCa,
      static_cast<int>(t.clientAuth), t.clientAllowedSans, static_cast<int>(t.minVersion),
      static_cast<int>(t.maxVersion), t.cipherSuites, t.tls13Only, t.curvePreferences,
      t.preferServerCipherSuites, c.http.http2, c.http.headers, c.users, c.rateLimit.intervalNs,
      c.rateLimit.burst);
}

std::string Mismatches(std::initializer_list<std::string> lines) {
  std::string out = "yaml: unmarshal errors:";
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// One refused file. The error is the complete message, not a part of it; the name only labels a
// failure.
struct BadCase {
  std::string name;
  std::string yaml;
  std::string error;
};

// Several rows also fix which check wins. The insecure cipher row starts with the unknown key foo,
// which the first row expects as a listed mismatch, yet here the cipher message must come alone. A
// change in the order of the checks therefore shows up as a different message.
TEST(WebConfig, BadFiles) {
  // The prefix "$2y$10$" is seven characters long, so substr(7) keeps the salt and digest and only
  // the cost changes, from 10 to 03. The string stays 60 characters long, so the cost is its only
  // fault; the message prints it as 3, without the zero.
  const std::string cost3 = "$2y$03$" + kHash.substr(7);
  const std::vector<BadCase> cases = {
      // Strict decoding: every mismatch is listed, in file order.
      {"unknown keys at every level",
       "foo: 1\ntls_server_config:\n  cert_filse: a\nhttp_server_config:\n  http3: true\n"
       "rate_limit:\n  every: 1s\n",
       Mismatches({"line 1: field foo not found in type web.Config",
                   "line 3: field cert_filse not found in type web.TLSConfig",
                   "line 5: field http3 not found in type web.HTTPConfig",
                   "line 7: field every not found in type web.RateLimiterConfig"})},
      {"duplicate user", "basic_auth_users:\n  a: " + kHash + "\n  a: " + kHash + "\n",
       Mismatches({"line 3: key \"a\" already set in map"})},
      {"duplicate header",
       "http_server_config:\n  headers:\n    X-XSS-Protection: a\n    X-XSS-Protection: b\n",
       Mismatches({"line 4: key \"X-XSS-Protection\" already set in map"})},
      {"duplicate field", "tls_server_config:\n  cert_file: a\n  cert_file: b\n",
       Mismatches({"line 3: field cert_file already set in type web.TLSConfig"})},
      {"text where a list is wanted", kTls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       Mismatches({"line 4: cannot unmarshal !!str `TLS_AES...` into []web.Cipher"})},
      {"list where a map is wanted", "basic_auth_users:\n  - a\n",
       Mismatches({"line 2: cannot unmarshal !!seq into map[string]config.Secret"})},
      {"list as the root", "- a\n", Mismatches({"line 1: cannot unmarshal !!seq into web.Config"})},
      {"text where a record is wanted", "rate_limit: fast\n",
       Mismatches({"line 1: cannot unmarshal !!str `fast` into web.RateLimiterConfig"})},
      {"wrong scalar types",
       "http_server_config:\n  http2: 'true'\nrate_limit:\n  interval: soon\n  burst: 1.5e99\n",
       Mismatches({"line 2: cannot unmarshal !!str `true` into bool",
                   "line 4: cannot unmarshal !!str `soon` into time.Duration",
                   "line 5: cannot unmarshal !!float `1.5e99` into int"})},
      {"collections inside lists and maps",
       kTls + "  client_allowed_sans: [[a]]\n  key: {a: b}\nbasic_auth_users:\n  u: [x]\n",
       Mismatches({"line 4: cannot unmarshal !!seq into string",
                   "line 5: cannot unmarshal !!map into config.plain",
                   "line 7: cannot unmarshal !!seq into config.plain"})},
      {"quoted null where a version is stored", kTls + "  min_version: 'null'\n",
       Mismatches({"line 4: cannot unmarshal !!str `null` into web.TLSVersion"})},

      // Names the toolkit's types refuse end decoding with that error alone.
      {"cipher Go calls insecure",
       "foo: 1\n" + kTls + "  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA256]\n",
       "unknown cipher: TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {"null cipher", kTls + "  cipher_suites: [~]\n", "unknown cipher: "},
      {"OpenSSL curve name", kTls + "  curve_preferences: [X25519, P-256]\n",
       "unknown curve: P-256"},
      {"unknown version", kTls + "  min_version: TLS111\n", "unknown TLS version: TLS111"},
      {"lower-case version", kTls + "  max_version: tls12\n", "unknown TLS version: tls12"},
      {"merged map key given again",
       "http_server_config:\n  headers:\n    <<: {X-XSS-Protection: a}\n    X-XSS-Protection: b\n",
       Mismatches({"line 4: key \"X-XSS-Protection\" already set in map"})},
      {"merge of a text", "tls_server_config:\n  <<: foo\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of itself", "tls_server_config: &t\n  <<: *t\n",
       "yaml: anchor value contains itself"},

      // The checks after decoding, in the toolkit's order.
      {"header not allowed", "http_server_config:\n  headers:\n    Content-Type: text/plain\n",
       "HTTP header \"Content-Type\" can not be configured"},
      {"X-Frame-Options is case-sensitive",
       "http_server_config:\n  headers:\n    X-Frame-Options: DENY\n",
       "invalid value for X-Frame-Options. Expected one of: [\"deny\" \"sameorigin\"], but got: "
       "\"DENY\""},
      {"empty X-Frame-Options", "http_server_config:\n  headers:\n    X-Frame-Options: ''\n",
       "invalid value for X-Frame-Options. Expected one of: [\"deny\" \"sameorigin\"], but got: "
       "\"\""},
      {"X-Content-Type-Options",
       "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "invalid value for X-Content-Type-Options. Expected one of: [\"nosniff\"], but got: "
       "\"sniff\""},
      {"hash too short", "basic_auth_users:\n  alice: doe\n",
       "crypto/bcrypt: hashedSecret too short to be a bcrypted password"},
      {"null hash", "basic_auth_users:\n  alice:\n",
       "crypto/bcrypt: hashedSecret too short to be a bcrypted password"},
      {"cost 3", "basic_auth_users:\n  alice: " + cost3 + "\n",
       "crypto/bcrypt: cost 3 is outside allowed range (4,31)"},
      {"version 3", "basic_auth_users:\n  alice: $3" + kHash.substr(2) + "\n",
       "crypto/bcrypt: bcrypt algorithm version '3' requested is newer than current version '2'"},
      {"cost not a number", "basic_auth_users:\n  alice: $2y$1x" + kHash.substr(6) + "\n",
       "strconv.Atoi: parsing \"1x\": invalid syntax"},
      {"truncated hash", "basic_auth_users:\n  alice: " + kHash.substr(0, 59) + "\n",
       "basic_auth_users: the hash of user \"alice\" is not a whole bcrypt hash ($2a$, $2b$, $2x$ "
       "or $2y$, 60 characters)"},
      {"unknown bcrypt minor", "basic_auth_users:\n  7: $2z" + kHash.substr(3) + "\n",
       "basic_auth_users: the hash of user \"7\" is not a whole bcrypt hash ($2a$, $2b$, $2x$ or "
       "$2y$, 60 characters)"},
      {"missing cert", "tls_server_config:\n  key_file: k\n", "missing one of cert or cert_file"},
      {"policy alone turns TLS on", "tls_server_config:\n  client_auth_type: RequestClientCert\n",
       "missing one of cert or cert_file"},
      {"missing key", "tls_server_config:\n  cert: x\n", "missing one of key or key_file"},
      {"unknown policy", kTls + "  client_auth_type: Foo\n", "invalid ClientAuth: Foo"},
      {"CA without a policy", kTls + "  client_ca_file: ca.crt\n",
       "client CA's have been configured without a Client Auth Policy"},
      {"SANs without a required certificate",
       kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_allowed_sans: []\n",
       "client_allowed_sans requires client_auth_type to be one of RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
      {"min above max", kTls + "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version TLS13 is higher than max_version TLS12: no TLS version is left"},
  };
  for (const auto& c : cases) {
    auto r = ParseWebConfig(c.yaml, "/etc/web");
    // The streamed text is evaluated only when the assertion fails, which is just when r holds a
    // config, so *r is valid there. ASSERT ends the test at a wrongly accepted file, because the
    // next line needs an error to read.
    ASSERT_FALSE(r) << c.name << ": " << Describe(*r);
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

// Starts from a default WebConfig and lets the callback change it, so that a row states only what
// its file should alter and the defaults are still compared. The callback must take its argument
// by reference; by value it would change a copy and the row would expect plain defaults.
template <class F>
WebConfig With(F change) {
  WebConfig c;
  change(c);
  return c;
}

// One accepted file. The expected value is a whole config, so a setting the file should have left
// alone fails the row too.
struct GoodCase {
  std::string name;
  std::string yaml;
  WebConfig want;
};

TEST(WebConfig, GoodFiles) {
  const std::vector<GoodCase> cases = {
      {"empty file: plain HTTP, no users", "", WebConfig{}},
      {"comments only", "# nothing\n\n", WebConfig{}},
      {"null users and TLS record", "basic_auth_users: ~\ntls_server_config: ~\n",
       With([](WebConfig& c) { c.tls.preferServerCipherSuites = false; })},
      {"every TLS key",
       "tls_server_config:\n  cert_file: certs/./s.crt\n  key_file: /abs/s.key\n"
       "  client_ca_file: ../ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_allowed_sans: [prometheus.test, 'spiffe://x']\n  min_version: TLS13\n"
       "  max_version: TLS13\n  cipher_suites:\n    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
       "    - TLS_AES_128_GCM_SHA256\n    - TLS_RSA_WITH_AES_256_CBC_SHA\n"
       "  curve_preferences: [X25519, CurveP256]\n  prefer_server_cipher_suites: false\n",
       With([](WebConfig& c) {
         // Set in the rows that give a certificate and key. The bad table shows that a client
         // policy alone also turns TLS on, while a row below shows that version limits alone do
         // not.
         c.tls.enabled = true;
         // The relative path is joined to the folder given to the parser and then cleaned:
         // /etc/web plus certs/./s.crt loses its "./" part.
         c.tls.certFile = "/etc/web/certs/s.crt";
         // An absolute path is kept as written, without the folder.
         c.tls.keyFile = "/abs/s.key";
         // A leading ".." climbs out of the folder: /etc/web/../ca.crt becomes /etc/ca.crt.
         c.tls.clientCaFile = "/etc/ca.crt";
         c.tls.clientAuth = ClientAuth::RequireAndVerifyClientCert;
         c.tls.clientAllowedSans = {"prometheus.test", "spiffe://x"};
         // The file also sets max_version to TLS13, but no line here does, so the row holds only
         // while that is the default maximum as well.
         c.tls.minVersion = TlsVersion::TLS13;
         // The names come out in OpenSSL's spelling and in file order. TLS_AES_128_GCM_SHA256
         // belongs to TLS 1.3 and is left out of the list; since two older suites remain,
         // tls13Only keeps its default.
         c.tls.cipherSuites = {"ECDHE-RSA-AES128-GCM-SHA256", "AES256-SHA"};
         // CurveP256 is the accepted spelling and P-256 the stored one; the bad table refuses
         // P-256 as input.
         c.tls.curvePreferences = {"X25519", "P-256"};
         c.tls.preferServerCipherSuites = false;
       })},
      {"inline PEM and both forms (the file wins when used)",
       "tls_server_config:\n  cert: CERT\n  key: KEY\n  cert_file: s.crt\n  client_ca: CA\n"
       "  client_auth_type: RequireClientCert\n",
       With([](WebConfig& c) {
         c.tls.enabled = true;
         c.tls.cert = "CERT";
         c.tls.key = "KEY";
         // The inline certificate and the file path are both kept, so parsing does not choose
         // between them. The key is given inline only, which is enough for the key check.
         c.tls.certFile = "/etc/web/s.crt";
         c.tls.clientCa = "CA";
         // RequireClientCert is read as another spelling of RequireAnyClientCert.
         c.tls.clientAuth = ClientAuth::RequireAnyClientCert;
       })},
      {"only TLS 1.3 suites", kTls + "  cipher_suites: [TLS_AES_256_GCM_SHA384]\n",
       With([](WebConfig& c) {
         c.tls.enabled = true;
         c.tls.certFile = "/etc/web/c.crt";
         c.tls.keyFile = "/etc/web/c.key";
         // With only TLS 1.3 suites named, the cipher list ends up empty, as it would for a file
         // that names none. This flag is what tells the two apart.
         c.tls.tls13Only = true;
       })},
      {"TLS keys without TLS on are kept, TLS stays off",
       "tls_server_config:\n  min_version: TLS13\n  max_version: TLS12\n", With([](WebConfig& c) {
         // The same pair of versions is refused in the bad table, where kTls turns TLS on. Here
         // TLS is off, so the range is not checked and both values are stored as given.
         c.tls.minVersion = TlsVersion::TLS13;
         c.tls.maxVersion = TlsVersion::TLS12;
       })},
      {"YAML 1.1 booleans, headers, bare-number interval",
       "http_server_config:\n  http2: no\n  headers:\n    X-Frame-Options: sameorigin\n"
       "    Strict-Transport-Security: max-age=1\nrate_limit:\n  interval: 5\n  burst: 3\n",
       With([](WebConfig& c) {
         // An unquoted no is a boolean here, while the bad table refuses the quoted 'true' as
         // text.
         c.http.http2 = false;
         c.http.headers = {{"X-Frame-Options", "sameorigin"},
                           {"Strict-Transport-Security", "max-age=1"}};
         // A bare number counts nanoseconds, so 5 is stored as 5. The next row gives the text 1m,
         // which becomes 60 * 1'000'000'000.
         c.rateLimit = {5, 3};
       })},
      {"http2: yes, duration text",
       "http_server_config:\n  http2: yes\nrate_limit:\n  interval: 1m\n",
       With([](WebConfig& c) { c.rateLimit.intervalNs = int64_t{60} * 1'000'000'000; })},
      {"users in file order, an int name, a later document ignored",
       "basic_auth_users:\n  zed: " + kHash + "\n  123: " + kHash + "\n---\nfoo: bar\n",
       With([](WebConfig& c) {
         // The order is that of the file, not sorted, and the unquoted 123 becomes the text "123".
         // The key foo after the "---" would be an unknown field if that document were read.
         c.users = {{"zed", kHash}, {"123", kHash}};
       })},
      {"merge keys: a list where earlier ones win, an anchored mapping",
       "tls_server_config:\n  <<: [{cert_file: a.crt}, {cert_file: b.crt, key_file: b.key}]\n"
       "  min_version: TLS13\nbasic_auth_users: &u {ann: " +
           kHash +
           "}\n"
           "http_server_config:\n  headers:\n    <<: {X-Frame-Options: deny}\n"
           "    X-XSS-Protection: '1'\n",
       With([](WebConfig& c) {
         c.tls.enabled = true;
         // Both merged mappings give cert_file and the first one wins. key_file is only in the
         // second, so it comes from there.
         c.tls.certFile = "/etc/web/a.crt";
         c.tls.keyFile = "/etc/web/b.key";
         c.tls.minVersion = TlsVersion::TLS13;
         c.users = {{"ann", kHash}};
         // Merged headers stand beside those written out in the mapping. The bad table covers the
         // same key arriving both ways, which is refused.
         c.http.headers = {{"X-Frame-Options", "deny"}, {"X-XSS-Protection", "1"}};
       })},
  };
  for (const auto& c : cases) {
    auto r = ParseWebConfig(c.yaml, "/etc/web");
    // Stops at the first refused file, since the comparison below reads *r, which needs a value.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(Describe(*r), Describe(c.want)) << c.name;
  }
}

// Goes through a real file, so the folder comes from the file's own path and not from an argument.
TEST(WebConfig, LoadJoinsPathsWithTheFilesFolder) {
  vantorel::testing::TempDir dir;
  const std::string path = dir.Write("web.yml", kTls);
  auto r = LoadWebConfig(path);
  ASSERT_TRUE(r) << r.error().message;
  // c.crt and c.key are never written to the folder, so loading must succeed without them: it
  // settles the paths and leaves the files unopened.
  EXPECT_EQ(r->tls.certFile, dir.path() + "/c.crt");
  EXPECT_EQ(r->tls.keyFile, dir.path() + "/c.key");

  // A file that cannot be opened is an error, unlike an empty one, which gives the defaults. The
  // message carries the full path that was asked for.
  auto missing = LoadWebConfig(dir.File("none.yml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + dir.File("none.yml") + ": no such file or directory");
}

}  // namespace
}  // namespace vantorel::config
