// Basic authentication as the Prometheus exporter toolkit does it: the
// credentials of the first Authorization header, read as Go's
// Request.BasicAuth reads them, checked against the bcrypt hashes of the
// web configuration file, with the results (refusals too) cached.
//
// Owns: a UserTable owns the names and hashes of one version of the file
// and is immutable once made, so requests in flight may keep an older one
// while a newer file is read. The BasicAuthVerifier owns the result cache,
// the queue of checks waiting for bcrypt and the one verifier thread.
//
// Threads: ParseBasicAuth and MakeUserTable run on the calling thread and
// keep no state. BasicAuthVerifier::Check may be called from any thread and
// never blocks on bcrypt: a cached result, a missing or malformed header
// and a full queue are answered on the calling thread before Check returns;
// everything else is answered on the verifier thread. One bcrypt runs at a
// time, as under the toolkit's mutex; a cost-10 check takes about 80 ms.
//
// Failure: MakeUserTable refuses a hash that is not bcrypt (libxcrypt would
// otherwise verify DES, MD5 or SHA-crypt hashes too). Check always calls
// `done` exactly once; when no verifier thread can be started, or the queue
// is full, with Busy.
//
// bcrypt reads only the first 72 bytes of a password, here as in Go.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vantorel::app {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Go's Request.BasicAuth over one Authorization value: "Basic" in any case,
// exactly one space, standard base64 with its padding (line breaks are
// skipped and unused low bits of the last group are not checked, as Go's
// decoder does), split at the first colon. Either part may be empty.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorizationValue);

// The users of one version of the web configuration file.
class UserTable {
 public:
  // The stored hash of `user`, or null when there is no such user.
  const std::string* Find(std::string_view user) const;
  // Checked in place of a stored hash when the user is unknown, so that an
  // unknown name costs what a wrong password costs: a fresh salt at the
  // highest cost among the users (10 when there are none). No password
  // matches it, and an unknown user is refused whatever it checks.
  const std::string& DummyHash() const { return dummy_; }
  size_t Size() const { return users_.size(); }

 private:
  friend Result<std::shared_ptr<const UserTable>> MakeUserTable(
      const std::vector<std::pair<std::string, std::string>>& users);
  std::map<std::string, std::string, std::less<>> users_;
  std::string dummy_;
};

// Takes name and hash pairs (a later duplicate name wins, as a YAML map's
// last key would). Each hash must be bcrypt: "$2a$", "$2b$", "$2x$" or
// "$2y$", a two-digit cost from 04 to 31, 53 characters of bcrypt's
// alphabet. Fails with the user's name and what is wrong with the hash, or
// when no random salt can be had for the dummy hash.
Result<std::shared_ptr<const UserTable>> MakeUserTable(
    const std::vector<std::pair<std::string, std::string>>& users);

enum class Verdict {
  Allow,  // a known user with the right password
  Deny,   // anything else: answer 401
  Busy,   // too many checks waiting: answer 429
};

// The checks of the whole process (see ProcessVerifier); tests make their
// own. Results are cached by SHA-256 over the length-prefixed user, stored
// hash and password, so no two requests share a key unless all three are
// equal (CVE-2022-46146 came from a key two splits could share), and no
// password is kept in the cache. The cache holds up to 100 results; when
// full, 11 random ones go, as in the toolkit. A cached result stays true
// for as long as the user keeps that hash, across file versions.
class BasicAuthVerifier {
 public:
  static constexpr size_t kCacheCapacity = 100;
  static constexpr size_t kQueueCapacity = 64;  // checks waiting, besides the one running

  BasicAuthVerifier();
  // Checks already queued still run and answer; the thread then ends.
  ~BasicAuthVerifier();
  BasicAuthVerifier(const BasicAuthVerifier&) = delete;
  BasicAuthVerifier& operator=(const BasicAuthVerifier&) = delete;

  // `authorizationHeader` is the first Authorization value of the request,
  // empty when there is none; it need not outlive the call. A null table
  // refuses everyone. `done` runs once, on this thread before Check returns
  // or later on the verifier thread, never with a lock of ours held.
  void Check(std::shared_ptr<const UserTable> table, std::string_view authorizationHeader,
             std::function<void(Verdict)> done);

  size_t CacheSize() const;

  struct State;  // shared with the verifier thread; defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

// The process's one verifier: made on first use and never destroyed (the
// process ends with _Exit); its thread starts with the first cache miss.
BasicAuthVerifier& ProcessVerifier();

}  // namespace vantorel::app
