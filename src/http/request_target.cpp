/*
 * Builds a Request from the parts of a request line. The target's form decides what is filled in:
 * "*" and a CONNECT authority return early, an absolute URI is cut down to its path and query, and
 * the rest is split at the first '?'. Only the path is percent-decoded; rawPath and rawQuery keep
 * the bytes as sent.
 */
#include "http/request_target.hpp"

#include "util/number.hpp"

namespace vantorel::http {

namespace {

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must be there: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return Fail("invalid URL escape");
      const int hi = util::HexDigitValue(s[i + 1]);
      const int lo = util::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<Request> MakeRequest(std::string method, std::string target, unsigned version,
                            HeaderList headers) {
  Request r;
  r.method = std::move(method);
  r.version = version;
  r.headers = std::move(headers);
  r.target = std::move(target);
  if (r.target.empty()) return Fail("empty url");
  if (r.target == "*") {
    r.path = "*";
    r.rawPath = "*";
    return r;
  }
  // Views r.target, not the parameter, which has been moved from. The empty check above makes t[0]
  // valid.
  std::string_view t = r.target;
  if (r.method == "CONNECT" && t[0] != '/') {
    // Authority form: a host and port, no path.
    return r;
  }
  if (t[0] != '/') {
    // Absolute form: scheme "://" authority path.
    const size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return Fail("invalid URI for request");
    t.remove_prefix(scheme + 3);
    const size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  const size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery.assign(t.substr(q + 1));
  r.rawPath.assign(rawPath);
  // Decoded after the split, so an escaped "%3F" stays in the path as '?' and starts no query.
  auto decoded = Unescape(rawPath);
  if (!decoded) return std::unexpected(decoded.error());
  r.path = std::move(*decoded);
  return r;
}

}  // namespace vantorel::http
