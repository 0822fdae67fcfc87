// Authorization header values as clients (or anyone) send them, read
// before anyone is authenticated: the reading must match a plain
// restatement of Go's rules, and now and then the whole check runs.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "app/auth.hpp"
#include "check.hpp"

using namespace vantorel::app;

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Go's BasicAuth restated over the whole text: line breaks dropped first,
// then whole groups of four, '=' only as the last one or two characters
// after at least two others in the group.
std::optional<std::pair<std::string, std::string>> Reference(std::string_view v) {
  if (v.size() < 6) return std::nullopt;
  std::string scheme(v.substr(0, 6));
  for (char& c : scheme) c = static_cast<char>(c | ((c >= 'A' && c <= 'Z') ? 0x20 : 0));
  if (scheme != "basic ") return std::nullopt;
  std::string text;
  for (const char c : v.substr(6)) {
    if (c != '\r' && c != '\n') text += c;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string bytes;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    const int s = Sextet(text[i]);
    if (s < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint64_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>(acc >> bits & 0xff);
    }
  }
  const size_t colon = bytes.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{bytes.substr(0, colon), bytes.substr(colon + 1)};
}

std::string Encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// "u" with password "p", cost 4.
const std::shared_ptr<const UserTable>& Users() {
  static const auto table =
      *MakeUserTable({{"u", "$2y$04$QCcriu.WVxfdy.iFitAG6OZRp/YREq9o/oBUBvya9AAIfGJ1ThO1a"}});
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string header = in.ConsumeRandomLengthString(8192);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();

  const auto got = ParseBasicAuth(header);
  const auto want = Reference(header);
  FUZZ_CHECK_SHOW(got.has_value() == want.has_value(), header);
  if (got) {
    FUZZ_CHECK_SHOW(got->user == want->first && got->password == want->second, header);
    FUZZ_CHECK(got->user.find(':') == std::string::npos);
    // Written back as a client writes it, it reads the same.
    const auto again = ParseBasicAuth("bAsIc " + Encode(got->user + ":" + got->password));
    FUZZ_CHECK_SHOW(again && again->user == got->user && again->password == got->password, header);
  }

  static BasicAuthVerifier verifier;
  if (!got) {
    // Refused at once, on this thread.
    bool answered = false;
    verifier.Check(Users(), header, [&](Verdict v) {
      FUZZ_CHECK(v == Verdict::Deny);
      answered = true;
    });
    FUZZ_CHECK_SHOW(answered, header);
  } else if ((flags & 1) != 0) {
    // The whole check (bcrypt at cost 4 on the verifier thread, or a hit).
    std::promise<Verdict> p;
    auto f = p.get_future();
    verifier.Check(Users(), header, [&p](Verdict v) { p.set_value(v); });
    const Verdict v = f.get();
    const bool right = got->user == "u" && got->password == "p";
    FUZZ_CHECK_SHOW(v == (right ? Verdict::Allow : Verdict::Deny), header);
  }
  return 0;
}
