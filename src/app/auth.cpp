// Basic authentication in one file, on purpose: reading the Authorization
// header, checking bcrypt hashes, the result cache and the verifier thread
// share the one rule that makes them safe together (a cache key that no two
// requests can share unless user, stored hash and password are all equal),
// and splitting them would spread that rule over several files.
#include "app/auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <random>
#include <thread>

#include "util/mutex.hpp"

namespace vantorel::app {

namespace {

constexpr size_t kHashLength = 60;  // "$2b$10$" + 22 salt + 31 hash characters
constexpr int kEmptyTableCost = 10;
// The toolkit evicts len/10 entries and one more when the cache is full.
constexpr size_t kEvictCount = BasicAuthVerifier::kCacheCapacity / 10 + 1;

constexpr uint8_t kNotBase64 = 0xff;

constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> t{};
  t.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Table();

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Go's base64.StdEncoding.DecodeString: padding required, CR and LF skipped
// wherever they are, nothing after the padding, and the unused low bits of
// a short last group not checked (the encoding is not Strict).
std::optional<std::string> DecodeStdBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::array<uint32_t, 4> quad{};
  size_t have = 0;
  size_t i = 0;
  const auto skipLineBreaks = [&] {
    while (i < in.size() && IsLineBreak(in[i])) ++i;
  };
  while (i < in.size()) {
    const char c = in[i++];
    if (IsLineBreak(c)) continue;
    const uint8_t v = kBase64[static_cast<unsigned char>(c)];
    if (v != kNotBase64) {
      quad[have++] = v;
      if (have == 4) {
        const uint32_t bits = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
        out.push_back(static_cast<char>(bits >> 16));
        out.push_back(static_cast<char>(bits >> 8));
        out.push_back(static_cast<char>(bits));
        have = 0;
      }
      continue;
    }
    // Padding ends the text: "xx==" or "xxx=", then nothing but line breaks.
    if (c != '=' || have < 2) return std::nullopt;
    if (have == 2) {
      skipLineBreaks();
      if (i == in.size() || in[i] != '=') return std::nullopt;
      ++i;
    }
    skipLineBreaks();
    if (i != in.size()) return std::nullopt;
    const uint32_t bits = quad[0] << 18 | quad[1] << 12 | quad[2] << 6;
    out.push_back(static_cast<char>(bits >> 16));
    if (have == 3) out.push_back(static_cast<char>(bits >> 8));
    return out;
  }
  if (have != 0) return std::nullopt;
  return out;
}

bool IsBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// What is wrong with a stored hash, or nothing. Only bcrypt passes: the C
// library would verify any scheme it knows, and it reads only the salt, so
// a hash cut short would match too if its length were not fixed.
std::optional<std::string> BcryptProblem(std::string_view h, int* cost) {
  if (h.size() < 7 || h[0] != '$' || h[1] != '2' ||
      std::string_view("abxy").find(h[2]) == std::string_view::npos || h[3] != '$' || h[6] != '$') {
    return "is not a bcrypt hash ($2a$, $2b$, $2x$ or $2y$ and a cost)";
  }
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') {
    return "has no two-digit cost";
  }
  *cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (*cost < 4 || *cost > 31) {
    return "has cost " + std::to_string(*cost) + ", outside the allowed range (4,31)";
  }
  if (h.size() != kHashLength) {
    return "has " + std::to_string(h.size()) + " characters, not 60";
  }
  for (size_t i = 7; i < h.size(); ++i) {
    if (!IsBcryptChar(h[i])) return "holds a character outside bcrypt's alphabet";
  }
  return std::nullopt;
}

// A result's cache key: SHA-256 over each part preceded by its 8-byte
// length, so that no two different triples share the input bytes.
using CacheKey = std::array<unsigned char, 32>;

bool MakeCacheKey(std::string_view user, std::string_view hash, std::string_view password,
                  CacheKey& key) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const std::string_view part : {user, hash, password}) {
    std::array<unsigned char, 8> len{};
    uint64_t n = part.size();
    for (auto& b : len) {
      b = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    ok = ok && EVP_DigestUpdate(ctx, len.data(), len.size()) == 1 &&
         EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, key.data(), &size) == 1 && size == key.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Go's bcrypt ignores the minor letter, and Go tools write "$2a$"; the C
// library's "$2a$" guards against an old 8-bit bug and answers differently
// for some 8-bit passwords. "$2b$" is what Go computes for all four.
bool VerifyBcrypt(const std::string& password, std::string_view stored, crypt_data& data) {
  // C strings end at NUL: "secret\0x" would check as "secret". Go refuses it.
  if (password.find('\0') != std::string::npos || stored.size() != kHashLength) return false;
  std::array<char, kHashLength + 1> setting{};
  std::memcpy(setting.data(), stored.data(), kHashLength);
  setting[2] = 'b';
  const char* out = crypt_rn(password.c_str(), setting.data(), &data, sizeof data);
  return out != nullptr && std::strlen(out) == kHashLength &&
         CRYPTO_memcmp(out, setting.data(), kHashLength) == 0;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorizationValue) {
  constexpr std::string_view kPrefix = "basic ";
  if (authorizationValue.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = authorizationValue[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::nullopt;
  }
  auto decoded = DecodeStdBase64(authorizationValue.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::nullopt;
  }
  BasicCredentials c{decoded->substr(0, colon), decoded->substr(colon + 1)};
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return c;
}

const std::string* UserTable::Find(std::string_view user) const {
  const auto it = users_.find(user);
  return it == users_.end() ? nullptr : &it->second;
}

Result<std::shared_ptr<const UserTable>> MakeUserTable(
    const std::vector<std::pair<std::string, std::string>>& users) {
  auto table = std::make_shared<UserTable>();
  int maxCost = users.empty() ? kEmptyTableCost : 4;
  for (const auto& [name, hash] : users) {
    int cost = 0;
    if (auto problem = BcryptProblem(hash, &cost)) {
      return Fail("basic_auth_users: the hash of user \"" + name + "\" " + *problem);
    }
    maxCost = std::max(maxCost, cost);
    table->users_[name] = hash;
  }
  // Only the 29-character salt is read when a hash is checked, so the rest
  // of the dummy can be any bcrypt characters: no bcrypt runs here.
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(maxCost), nullptr, 0, salt.data(),
                       static_cast<int>(salt.size())) == nullptr) {
    return Fail(SysError("crypt_gensalt", "$2b$", errno));
  }
  table->dummy_ = salt.data();
  table->dummy_.resize(kHashLength, '.');
  return std::shared_ptr<const UserTable>(std::move(table));
}

struct BasicAuthVerifier::State {
  struct Job {
    std::shared_ptr<const UserTable> table;  // keeps `hash` alive
    const std::string* hash = nullptr;
    std::string password;
    bool knownUser = false;
    bool keyed = false;  // false only when the digest failed: then nothing is cached
    CacheKey key{};
    std::function<void(Verdict)> done;
  };

  util::Mutex mu;
  util::CondVar cv;
  std::deque<Job> queue VANTOREL_GUARDED_BY(mu);
  bool threadStarted VANTOREL_GUARDED_BY(mu) = false;
  bool closed VANTOREL_GUARDED_BY(mu) = false;

  // Never held with `mu`.
  mutable util::Mutex cacheMu;
  struct Entry {
    CacheKey key;
    bool ok;
  };
  std::vector<Entry> cache VANTOREL_GUARDED_BY(cacheMu);
  std::minstd_rand rng VANTOREL_GUARDED_BY(cacheMu) = std::minstd_rand(std::random_device{}());

  std::optional<bool> Lookup(const CacheKey& key) const VANTOREL_EXCLUDES(cacheMu) {
    util::MutexLock lock(cacheMu);
    for (const auto& e : cache) {
      if (e.key == key) return e.ok;
    }
    return std::nullopt;
  }

  void Store(const CacheKey& key, bool ok) VANTOREL_EXCLUDES(cacheMu) {
    util::MutexLock lock(cacheMu);
    for (auto& e : cache) {
      if (e.key == key) {
        e.ok = ok;
        return;
      }
    }
    if (cache.size() >= kCacheCapacity) {
      for (size_t n = 0; n < kEvictCount && !cache.empty(); ++n) {
        std::uniform_int_distribution<size_t> pick(0, cache.size() - 1);
        const size_t at = pick(rng);
        cache[at] = cache.back();
        cache.pop_back();
      }
    }
    cache.push_back({key, ok});
  }
};

namespace {

void CallDone(const std::function<void(Verdict)>& done, Verdict v) {
  try {
    done(v);
  } catch (...) {
    // The callback answers for its own request; the verifier goes on.
  }
}

// The thread's own copy of the pointer keeps the state alive while it runs.
void Work(const std::shared_ptr<BasicAuthVerifier::State>& st) {
  // 32 KiB: on the heap, one for the life of the thread.
  const auto data = std::make_unique<crypt_data>();
  st->mu.Lock();
  while (true) {
    while (st->queue.empty() && !st->closed) st->cv.Wait(st->mu);
    if (st->queue.empty()) break;  // closed and drained
    auto job = std::move(st->queue.front());
    st->queue.pop_front();
    st->mu.Unlock();
    const bool match = VerifyBcrypt(job.password, *job.hash, *data);
    OPENSSL_cleanse(job.password.data(), job.password.size());
    const bool ok = job.knownUser && match;
    if (job.keyed) st->Store(job.key, ok);
    CallDone(job.done, ok ? Verdict::Allow : Verdict::Deny);
    job = {};  // let go of the table and the callback's captures before waiting
    st->mu.Lock();
  }
  st->mu.Unlock();
}

}  // namespace

BasicAuthVerifier::BasicAuthVerifier() : state_(std::make_shared<State>()) {}

BasicAuthVerifier::~BasicAuthVerifier() {
  util::MutexLock lock(state_->mu);
  state_->closed = true;
  state_->cv.NotifyAll();
}

void BasicAuthVerifier::Check(std::shared_ptr<const UserTable> table,
                              std::string_view authorizationHeader,
                              std::function<void(Verdict)> done) {
  auto creds = table ? ParseBasicAuth(authorizationHeader) : std::nullopt;
  if (!creds) {
    CallDone(done, Verdict::Deny);
    return;
  }
  State::Job job;
  job.hash = table->Find(creds->user);
  job.knownUser = job.hash != nullptr;
  if (!job.knownUser) job.hash = &table->DummyHash();
  job.keyed = MakeCacheKey(creds->user, *job.hash, creds->password, job.key);
  if (job.keyed) {
    if (const auto cached = state_->Lookup(job.key)) {
      OPENSSL_cleanse(creds->password.data(), creds->password.size());
      CallDone(done, job.knownUser && *cached ? Verdict::Allow : Verdict::Deny);
      return;
    }
  }
  job.table = std::move(table);
  job.password = std::move(creds->password);
  job.done = std::move(done);
  {
    util::MutexLock lock(state_->mu);
    bool accepted = state_->queue.size() < kQueueCapacity;
    if (accepted && !state_->threadStarted) {
      try {
        std::thread(Work, state_).detach();
        state_->threadStarted = true;
      } catch (const std::exception&) {
        accepted = false;  // no thread now; a later check tries again
      }
    }
    if (accepted) {
      try {
        state_->queue.push_back(std::move(job));
        state_->cv.NotifyOne();
        return;
      } catch (const std::exception&) {
        // Out of memory: answered as a full queue would be.
      }
    }
  }
  OPENSSL_cleanse(job.password.data(), job.password.size());
  CallDone(job.done, Verdict::Busy);
}

size_t BasicAuthVerifier::CacheSize() const {
  util::MutexLock lock(state_->cacheMu);
  return state_->cache.size();
}

BasicAuthVerifier& ProcessVerifier() {
  // Never destroyed: its thread may be working when the process ends.
  static auto* const verifier = new BasicAuthVerifier();
  return *verifier;
}

}  // namespace vantorel::app
