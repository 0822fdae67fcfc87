/*
 * Turns scalar text into typed values and names their tags. ResolvePlain drives the number
 * parsers: it rules out most text by its first character, compares the fixed words, then tries
 * signed integer, unsigned integer and float in that order. The result starts as text and its kind
 * changes only once a form has matched, so whatever fails to parse stays a string. The parsers
 * write their output only on success, which lets one attempt follow another on the same record.
 */
#include "config/scalar.hpp"

#include <limits>
#include <string>

#include "util/number.hpp"
#include "util/unicode.hpp"

namespace vantorel::config::yaml {

namespace {

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 99 lies above every base used here, so the caller's one comparison with the base rejects signs
// and punctuation along with digits that are too large.
int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char l = util::AsciiLower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because digits after the point are optional here: "1." passes, while
      // "." alone has failed above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Decimal text already checked by IsYamlStyleFloat (or ".digits[e..]").
// Overflow fails; underflow gives the nearest small value.
bool ParseDecimalFloat(std::string_view s, double& out) {
  const auto v = util::ReadFloat(s);
  if (!v) return false;
  out = *v;
  return true;
}

bool InList(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto w : list) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

bool ParseUnsignedInt(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one digit after it. "0x" alone takes the octal branch, where 'x' is
    // no octal digit, and fails.
    const char p = s.size() >= 3 ? util::AsciiLower(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal; "0" alone is zero.
      base = 8;
      // "010" gives 8 and "08" fails. For "0" nothing is left, the loop does not run and the value
      // stays 0.
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return false;
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10 with v
    // = 1844674407370955161, a next digit of 5 just fits and 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

bool ParseSignedInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseUnsignedInt(s, u)) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (u > kLimit) return false;
    // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is given
    // directly.
    out = u == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u >= kLimit) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

Scalar ResolvePlain(std::string_view in) {
  Scalar r;
  if (in.empty()) {
    r.kind = ScalarKind::Null;
    return r;
  }
  const char c = in[0];
  const bool signOrDigit = c == '+' || c == '-' || IsDigit(c);
  const bool word = std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  if (!signOrDigit && !word && c != '.') return r;

  if (InList(in, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    r.kind = ScalarKind::Bool;
    r.b = true;
    return r;
  }
  if (InList(in, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    r.kind = ScalarKind::Bool;
    return r;
  }
  if (InList(in, {"~", "null", "Null", "NULL"})) {
    r.kind = ScalarKind::Null;
    return r;
  }
  if (InList(in, {".nan", ".NaN", ".NAN"})) {
    r.kind = ScalarKind::Float;
    r.f = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  if (InList(in, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.kind = ScalarKind::Float;
    r.f = std::numeric_limits<double>::infinity();
    return r;
  }
  if (InList(in, {"-.inf", "-.Inf", "-.INF"})) {
    r.kind = ScalarKind::Float;
    r.f = -std::numeric_limits<double>::infinity();
    return r;
  }
  // Words outside the lists, such as "nginx", are text; only signs, digits and a leading point go
  // on to the number forms.
  if (word) return r;

  // Underscores are not removed on this path, so ".5_0" stays text while "1_000" below becomes
  // 1000.
  if (c == '.') {
    if (IsYamlStyleFloat(in) && ParseDecimalFloat(in, r.f)) r.kind = ScalarKind::Float;
    return r;
  }

  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain += ch;
  }
  // The order decides the kind: 9223372036854775808 is too big for signed and becomes Uint,
  // 18446744073709551616 fits neither and becomes Float. "08", refused as octal, also ends as the
  // float 8.
  if (ParseSignedInt(plain, r.i)) {
    r.kind = ScalarKind::Int;
  } else if (ParseUnsignedInt(plain, r.u)) {
    r.kind = ScalarKind::Uint;
  } else if (IsYamlStyleFloat(plain) && ParseDecimalFloat(plain, r.f)) {
    r.kind = ScalarKind::Float;
  }
  return r;
}

std::string_view KindTag(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::Null:
      return "!!null";
    case ScalarKind::Bool:
      return "!!bool";
    case ScalarKind::Int:
    case ScalarKind::Uint:
      return "!!int";
    case ScalarKind::Float:
      return "!!float";
    case ScalarKind::Str:
      break;
  }
  return "!!str";
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kYamlTagPrefix)) {
    return "!!" + std::string(tag.substr(kYamlTagPrefix.size()));
  }
  return std::string(tag);
}

}  // namespace vantorel::config::yaml
