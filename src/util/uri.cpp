/*
 * Decides whether a text is an http or https request URI, without changing it. ValidateURI calls
 * ParseRequestURI, which splits off the scheme, drops the query and separates authority from path.
 * The authority goes through CheckAuthority to CheckHost and ValidUserinfo, while CheckEscapes
 * applies rules that depend on the Part it is given. The first failure stops the work and becomes
 * the reason in ValidateURI's message.
 */
#include "util/uri.hpp"

#include <string>

#include "util/number.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantorel::util {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return HexDigitValue(c) >= 0; }

// Characters a host may hold unescaped (RFC 3986 reg-name and IP literals,
// plus the few extra ones common clients let through).
bool HostChar(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

std::string EscapeError(std::string_view s) { return "invalid URL escape " + Quote(s); }

// Path and UserPassword only need two hex digits after each %; Host and Zone also restrict raw
// ASCII characters and what an escape may stand for.
enum class Part { Path, Host, Zone, UserPassword };

// Checks the %-escapes of one part (and, for hosts, the characters).
Result<void> CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The length test comes first so that "%4" at the end fails before s[i + 2] is read; substr
      // then quotes what is left.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // For Host, "%41" fails since its first digit is under 8, "%c3" passes, and "%25" is the one
      // ASCII exception.
      const std::string_view esc = s.substr(i, 3);
      // In a host, escapes may only stand for non-ASCII bytes.
      if (part == Part::Host && HexDigitValue(s[i + 1]) < 8 && esc != "%25")
        return Fail(EscapeError(esc));
      if (part == Part::Zone) {
        const auto v =
            static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        // A zone escape must decode to a space, a percent sign or a HostChar: "%20" and "%41"
        // pass, "%2f" and "%c3" do not.
        if (esc != "%25" && v != ' ' && !HostChar(v)) return Fail(EscapeError(esc));
      }
      i += 3;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !HostChar(c)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  return {};
}

// An empty text and a lone ":" count as valid; only the form is checked, not the number's range.
bool ValidPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Result<void> CheckHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidPort(colonPort)) return Fail("invalid port " + Quote(colonPort) + " after host");
    // In "[fe80::1%25en0]:80" the parts are "[fe80::1", "%25en0" and "]:80". They are checked
    // apart because the zone admits escapes such as "%20" that Host refuses.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto r = CheckEscapes(host.substr(0, zone), Part::Host); !r) return r;
      if (auto r = CheckEscapes(host.substr(zone, close - zone), Part::Zone); !r) return r;
      return CheckEscapes(host.substr(close), Part::Host);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port is tested first, so "host:8a" is reported as a bad port. A colon is also a
    // HostChar, so the final check can take the whole host.
    const std::string_view colonPort = host.substr(colon);
    if (!ValidPort(colonPort)) return Fail("invalid port " + Quote(colonPort) + " after host");
  }
  return CheckEscapes(host, Part::Host);
}

// The % passes here since CheckEscapes looks at it later, and @ passes because the authority is
// split at its last @: "a@b@host" has the userinfo "a@b".
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<void> CheckAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (auto r = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1)); !r) {
    return r;
  }
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  // The first colon ends the user name, so a password may hold more colons. Without one, substr
  // yields the whole userinfo.
  const size_t colon = userinfo.find(':');
  if (auto r = CheckEscapes(userinfo.substr(0, colon), Part::UserPassword); !r) return r;
  if (colon != std::string_view::npos) {
    return CheckEscapes(userinfo.substr(colon + 1), Part::UserPassword);
  }
  return {};
}

// The reason a text is not a request URI, with its scheme on success.
Result<std::string> ParseRequestURI(std::string_view raw) {
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return Fail("net/url: invalid control character in URL");
  }
  if (raw.empty()) return Fail("empty url");
  if (raw == "*") return std::string();

  std::string scheme;
  std::string_view rest = raw;
  // A scheme counts only if a colon ends it; otherwise rest stays the whole text.
  // "localhost:9090/x" yields the scheme "localhost", which ValidateURI then refuses.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : scheme) c = AsciiLower(c);

  // The query is not checked; it ends at the first "?".
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return scheme;  // opaque, as in "http:host"
    return Fail("invalid URI for request");
  }
  // Without a scheme, "//host/x" is all path and no authority is split off.
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = CheckAuthority(authority); !r) return std::unexpected(r.error());
  }
  if (auto r = CheckEscapes(rest, Part::Path); !r) return std::unexpected(r.error());
  return scheme;
}

}  // namespace

Result<void> ValidateURI(std::string_view uri) {
  auto scheme = ParseRequestURI(uri);
  if (!scheme) {
    return Fail("invalid URI format: parse " + Quote(uri) + ": " + scheme.error().message);
  }
  // "/metrics" and "*" parse with an empty scheme, so they are refused here.
  if (*scheme != "http" && *scheme != "https") return Fail("unsupported scheme: " + *scheme);
  return {};
}

}  // namespace vantorel::util
