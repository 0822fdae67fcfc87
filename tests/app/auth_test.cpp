#include "app/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::app {
namespace {

// The exporter toolkit's own vectors (cost 10) and cost-4 hashes made with
// `htpasswd -nbBC 4`.
constexpr std::string_view kDave = "$2y$10$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq";
constexpr std::string_view kCarol = "$2y$10$qRTBuFoULoYNA7AQ/F3ck.trZBPyjV64.oA4ZsSBCIWvXuvQlQTuu";
constexpr std::string_view kToolkitFake =
    "$2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi";  // "fakepassword"
constexpr std::string_view kAlice4 = "$2y$04$84t9/2ODvE3UxS4kl4twyeAKECNGXiYFrY6xXPpUkK4ed17NdNSky";
constexpr std::string_view kAlice4Other =
    "$2y$04$loa/GyGxaQ0C4BTyy6ntVeEkBCCPeZZQFscucRjG8jksszgFarYGu";  // "alice456"
constexpr std::string_view kFake4 =
    "$2y$04$FeNPlLuKF/4TerQb.gVYme0HfOKqyKkwnrsg2VCOOrBhoiqNTt8Di";  // "fakepassword"

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Header(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

std::shared_ptr<const UserTable> Table(
    const std::vector<std::pair<std::string, std::string>>& users) {
  auto t = MakeUserTable(users);
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return t ? *t : nullptr;
}

Verdict Verify(BasicAuthVerifier& v, const std::shared_ptr<const UserTable>& t,
               std::string_view header) {
  std::promise<Verdict> p;
  auto f = p.get_future();
  v.Check(t, header, [&p](Verdict x) { p.set_value(x); });
  return f.get();
}

// Runs one check and tells whether it was answered before Check returned.
struct Answer {
  Verdict verdict;
  bool synchronous;
};
Answer RunTimed(BasicAuthVerifier& v, const std::shared_ptr<const UserTable>& t,
                std::string_view header) {
  std::promise<Verdict> p;
  auto f = p.get_future();
  std::atomic<bool> onThisThread = false;
  const auto me = std::this_thread::get_id();
  v.Check(t, header, [&](Verdict x) {
    onThisThread = std::this_thread::get_id() == me;
    p.set_value(x);
  });
  const bool ready = f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const Verdict verdict = f.get();
  return {verdict, ready && onThisThread};
}

TEST(ParseBasicAuth, ReadsAsGoDoes) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"Basic ZGF2ZTpkYXZlMTIz", {{"dave", "dave123"}}},
      {"BASIC ZGF2ZTpkYXZlMTIz", {{"dave", "dave123"}}},
      {"basic ZGF2ZTpkYXZlMTIz", {{"dave", "dave123"}}},
      {"Basic  ZGF2ZTpkYXZlMTIz", std::nullopt},  // two spaces
      {"Basic\tZGF2ZTpkYXZlMTIz", std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
      {"Bearer ZGF2ZTpkYXZlMTIz", std::nullopt},
      {"Basic " + Base64("davedave123"), std::nullopt},  // no colon
      {"Basic " + Base64("dave:"), {{"dave", ""}}},
      {"Basic " + Base64(":secret"), {{"", "secret"}}},
      {"Basic " + Base64(":"), {{"", ""}}},
      {"Basic " + Base64("a:b:c"), {{"a", "b:c"}}},  // the first colon splits
      {"Basic ", std::nullopt},                      // nothing decoded, no colon
      {"Basic ZGF2ZTpkYXZlMTIz!", std::nullopt},
      {"Basic ZGF2ZTpkYXZlMTIz ", std::nullopt},
      {"Basic ZGF2ZTpk-XZlMTIz", std::nullopt},  // URL alphabet
      {"Basic YTpiYw==", {{"a", "bc"}}},
      {"Basic YTpiYw", std::nullopt},        // padding is required
      {"Basic YTpiYw=", std::nullopt},       // half the padding
      {"Basic YTpi=w==", std::nullopt},      // padding in the middle
      {"Basic YTpiYw==YQ==", std::nullopt},  // text after the padding
      {"Basic YTo=", {{"a", ""}}},
      {"Basic YTpiYx==", {{"a", "bc"}}},        // unused low bits not checked
      {"Basic YTpi\r\nYw==\n", {{"a", "bc"}}},  // Go's decoder skips line breaks
      {"Basic " + Base64(std::string("u:p\0w\xff", 6)), {{"u", std::string("p\0w\xff", 4)}}},
  };
  for (const auto& c : cases) {
    const auto got = ParseBasicAuth(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.want->first) << c.header;
      EXPECT_EQ(got->password, c.want->second) << c.header;
    }
  }
}

TEST(MakeUserTable, TakesOnlyBcrypt) {
  const std::vector<std::string> bad = {
      "doe",                                                           // DES to the C library
      std::string(kDave.substr(0, 59)),                                // cut short
      std::string(kDave) + ".",                                        // one too many
      "$2y$03$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq",  // cost 3
      "$2y$32$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq",  // cost 32
      "$2z$10$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq",  // unknown minor
      "$3a$10$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq",
      "$2y$1a$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq",
      "$2y$10$2UXri9cIDdgeKjBo4Rlpx!U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq",
      "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/",  // MD5-crypt
      "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc."
      "OD2aB5HxNnkU6pCqkeGR0",  // SHA-512-crypt
      "",
  };
  for (const auto& h : bad) {
    const auto t = MakeUserTable({{"dave", h}});
    ASSERT_FALSE(t.has_value()) << h;
    EXPECT_NE(t.error().message.find("\"dave\""), std::string::npos) << t.error().message;
  }
  for (const char minor : {'a', 'b', 'x', 'y'}) {
    std::string h(kDave);
    h[2] = minor;
    EXPECT_TRUE(MakeUserTable({{"dave", h}}).has_value()) << h;
  }
}

TEST(MakeUserTable, DummyHashCostsWhatTheDearestUserCosts) {
  const auto t = Table({{"alice", std::string(kAlice4)}, {"dave", std::string(kDave)}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->DummyHash().substr(0, 7), "$2b$10$");
  EXPECT_TRUE(MakeUserTable({{"x", t->DummyHash()}}).has_value()) << t->DummyHash();
  // A fresh salt each time, so no one can precompute it.
  EXPECT_NE(Table({{"dave", std::string(kDave)}})->DummyHash(), t->DummyHash());
  EXPECT_EQ(Table({{"alice", std::string(kAlice4)}})->DummyHash().substr(0, 7), "$2b$04$");
}

TEST(BasicAuthVerifier, Vectors) {
  struct Case {
    std::string hash;
    std::string password;
    Verdict want;
  };
  std::string dave2b(kDave);
  dave2b[2] = 'b';
  const std::vector<Case> cases = {
      {std::string(kDave), "dave123", Verdict::Allow},
      {std::string(kCarol), "carol123", Verdict::Allow},
      {std::string(kToolkitFake), "fakepassword", Verdict::Allow},
      {dave2b, "dave123", Verdict::Allow},
      // Written by Go as "$2a$"; the C library's own "$2a$" gives
      // "...nqd1wy..." for this password.
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3",
       Verdict::Allow},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.", "\xff\xff\xa3",
       Verdict::Deny},
      {std::string(kDave), "dave1234", Verdict::Deny},
      {std::string(kDave), "", Verdict::Deny},
      {std::string(kDave), std::string("dave123\0x", 9), Verdict::Deny},
      {std::string(kDave), std::string("dave123\0", 8), Verdict::Deny},
  };
  BasicAuthVerifier v;
  for (const auto& c : cases) {
    const auto t = Table({{"u", c.hash}});
    EXPECT_EQ(Verify(v, t, Header("u", c.password)), c.want) << c.hash << " " << c.password;
  }
}

TEST(BasicAuthVerifier, BadHeadersAreRefusedWithoutBcrypt) {
  BasicAuthVerifier v;
  const auto t = Table({{"alice", std::string(kAlice4)}});
  for (const std::string h : {"", "Bearer abc", "Basic  YWxpY2U6YWxpY2UxMjM=", "Basic !!"}) {
    const auto a = RunTimed(v, t, h);
    EXPECT_EQ(a.verdict, Verdict::Deny) << h;
    EXPECT_TRUE(a.synchronous) << h;
  }
  const auto a = RunTimed(v, nullptr, Header("alice", "alice123"));
  EXPECT_EQ(a.verdict, Verdict::Deny);
  EXPECT_TRUE(a.synchronous);
  EXPECT_EQ(v.CacheSize(), 0U);
}

TEST(BasicAuthVerifier, UnknownUserNeverPasses) {
  BasicAuthVerifier v;
  const auto t = Table({{"alice", std::string(kAlice4)}});
  for (const std::string& pw :
       std::vector<std::string>{"alice123", "", "fakepassword", t->DummyHash()}) {
    EXPECT_EQ(Verify(v, t, Header("mallory", pw)), Verdict::Deny) << pw;
    const auto again = RunTimed(v, t, Header("mallory", pw));  // now from the cache
    EXPECT_EQ(again.verdict, Verdict::Deny) << pw;
    EXPECT_TRUE(again.synchronous) << pw;
  }
  EXPECT_EQ(Verify(v, t, Header("Alice", "alice123")), Verdict::Deny);  // names are exact
}

// CVE-2022-46146: the toolkit keyed its cache on user, hash and password
// joined, so two requests whose parts split one text differently shared a
// result.
TEST(BasicAuthVerifier, CacheKeyCannotBeSharedBetweenSplits) {
  BasicAuthVerifier v;
  {
    // The toolkit's replay, against its fixed dummy hash.
    const auto t = Table({{"alice", std::string(kAlice4)}});
    const std::string user = "alice" + std::string(kAlice4);
    EXPECT_EQ(Verify(v, t, Header(user, "fakepassword")), Verdict::Deny);
    EXPECT_EQ(Verify(v, t, Header("alice", std::string(kToolkitFake) + "fakepassword")),
              Verdict::Deny);
  }
  {
    // The same shape with the first request rightly allowed: only a key
    // that tells the splits apart refuses the second.
    const std::string longName = "alice" + std::string(kAlice4);
    const auto t = Table({{"alice", std::string(kAlice4)}, {longName, std::string(kFake4)}});
    EXPECT_EQ(Verify(v, t, Header(longName, "fakepassword")), Verdict::Allow);
    const auto second = RunTimed(v, t, Header("alice", std::string(kFake4) + "fakepassword"));
    EXPECT_EQ(second.verdict, Verdict::Deny);
    EXPECT_FALSE(second.synchronous);  // no cache hit
  }
}

TEST(BasicAuthVerifier, CachesResultsPerUserHashAndPassword) {
  BasicAuthVerifier v;
  const auto t = Table({{"alice", std::string(kAlice4)}});
  const auto first = RunTimed(v, t, Header("alice", "alice123"));
  EXPECT_EQ(first.verdict, Verdict::Allow);
  EXPECT_FALSE(first.synchronous);
  const auto hit = RunTimed(v, t, Header("alice", "alice123"));
  EXPECT_EQ(hit.verdict, Verdict::Allow);
  EXPECT_TRUE(hit.synchronous);

  EXPECT_EQ(Verify(v, t, Header("alice", "wrong")), Verdict::Deny);
  const auto negative = RunTimed(v, t, Header("alice", "wrong"));
  EXPECT_EQ(negative.verdict, Verdict::Deny);
  EXPECT_TRUE(negative.synchronous);

  // A new version of the file with a new hash for alice: the old result
  // does not carry over.
  const auto t2 = Table({{"alice", std::string(kAlice4Other)}});
  const auto changed = RunTimed(v, t2, Header("alice", "alice123"));
  EXPECT_EQ(changed.verdict, Verdict::Deny);
  EXPECT_FALSE(changed.synchronous);
  EXPECT_EQ(Verify(v, t2, Header("alice", "alice456")), Verdict::Allow);
  EXPECT_EQ(v.CacheSize(), 4U);
}

TEST(BasicAuthVerifier, CacheStaysWithinItsSize) {
  BasicAuthVerifier v;
  const auto t = Table({{"alice", std::string(kAlice4)}});
  size_t most = 0;
  for (size_t i = 0; i < 150; ++i) {
    EXPECT_EQ(Verify(v, t, Header("alice", "wrong" + std::to_string(i))), Verdict::Deny);
    most = std::max(most, v.CacheSize());
    // Full at 100; the next result first drops 11 random ones.
    if (i == 99) {
      EXPECT_EQ(v.CacheSize(), 100U);
    }
    if (i == 100) {
      EXPECT_EQ(v.CacheSize(), 90U);
    }
  }
  EXPECT_EQ(most, BasicAuthVerifier::kCacheCapacity);
  // The right password still gets through after all that eviction.
  EXPECT_EQ(Verify(v, t, Header("alice", "alice123")), Verdict::Allow);
}

TEST(BasicAuthVerifier, FullQueueAnswersBusyAtOnce) {
  BasicAuthVerifier v;
  const auto t = Table({{"alice", std::string(kAlice4)}});
  // The first check's answer holds the verifier thread until released, so
  // the queue fills deterministically behind it.
  std::promise<void> started;
  std::promise<void> release;
  std::latch finished(1 + BasicAuthVerifier::kQueueCapacity);
  std::atomic<int> denied = 0;
  v.Check(t, Header("alice", "alice123"), [&](Verdict x) {
    EXPECT_EQ(x, Verdict::Allow);
    started.set_value();
    release.get_future().wait();
    finished.count_down();
  });
  started.get_future().wait();
  for (size_t i = 0; i < BasicAuthVerifier::kQueueCapacity; ++i) {
    v.Check(t, Header("alice", "queued" + std::to_string(i)), [&](Verdict x) {
      denied += x == Verdict::Deny ? 1 : 0;
      finished.count_down();
    });
  }
  const auto busy = RunTimed(v, t, Header("alice", "one too many"));
  EXPECT_EQ(busy.verdict, Verdict::Busy);
  EXPECT_TRUE(busy.synchronous);
  // The first result is cached before its answer runs: a hit needs no room.
  const auto hitWhileFull = RunTimed(v, t, Header("alice", "alice123"));
  EXPECT_EQ(hitWhileFull.verdict, Verdict::Allow);
  EXPECT_TRUE(hitWhileFull.synchronous);
  release.set_value();
  finished.wait();
  EXPECT_EQ(denied.load(), static_cast<int>(BasicAuthVerifier::kQueueCapacity));
  EXPECT_EQ(Verify(v, t, Header("alice", "one too many")), Verdict::Deny);  // room again
}

}  // namespace
}  // namespace vantorel::app
