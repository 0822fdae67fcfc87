/*
 * Chooses a handler for a request by its path, or answers with a redirect or a 404. Serve asks
 * Find, which cleans the path, checks for redirects and only then looks up a pattern. Paths are
 * matched in decoded form and escaped again when they go into a Location. Handle fills the table
 * that the const methods read without a lock, so routes must be in place before requests are
 * served.
 */
#include "http/router.hpp"

namespace vantorel::http {

namespace {

// The query is appended as it was received, so a redirect does not change its escaping.
std::string JoinQuery(std::string path, const std::string& rawQuery) {
  if (!rawQuery.empty()) {
    path += '?';
    path += rawQuery;
  }
  return path;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Takes an unsigned byte. '%' and '?' are not kept, so a decoded path holding them is escaped
// again and cannot be misread as an escape or a query.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Rebuilds the path segment by segment in out, which never ends in a slash during the loop.
// "/a/./b/../c/" grows to "/a", then "/a/b", falls back to "/a", becomes "/a/c" and gets its
// trailing slash back at the end. The result is never empty and starts with '/'.
std::string CleanPath(std::string_view in) {
  if (in.empty()) return "/";
  std::string p(in);
  if (p[0] != '/') p.insert(p.begin(), '/');
  // Resolve elements on a stack of segment start offsets.
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && p[j] != '/') ++j;
    const std::string_view seg(p.data() + i, j - i);
    if (seg == ".") {
      // nothing
    } else if (seg == "..") {
      // Drops the last segment with its slash. At the root out is already empty and stays so, so
      // ".." cannot climb above "/".
      const size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out += '/';
      out += seg;
    }
    i = j;
  }
  if (out.empty()) out = "/";
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // char may be signed; without the cast a byte above 0x7F could give a negative index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (KeepInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Response RedirectReply(const Request& req, std::string_view location) {
  Response r;
  r.status = 301;
  // Non-ASCII bytes cannot travel in a header as they are.
  std::string loc;
  for (const char ch : location) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' is left alone, so escapes already in the location are not escaped twice.
    if (c >= 0x80 || c == ' ') {
      static constexpr char kHex[] = "0123456789abcdef";
      loc += '%';
      loc += kHex[c >> 4];
      loc += kHex[c & 0xF];
    } else {
      loc += ch;
    }
  }
  r.Set("Location", loc);
  if (req.method == "GET" || req.method == "HEAD") {
    r.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    // The location may carry the client's query, so quotes and '&' are escaped before it goes into
    // the attribute.
    r.body = "<a href=\"" + HtmlEscape(loc) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

void Router::Handle(std::string pattern, Handler handler) {
  // A pattern registered again replaces its handler, which keeps patterns unique.
  for (auto& e : entries_) {
    if (e.pattern == pattern) {
      e.handler = std::move(handler);
      return;
    }
  }
  entries_.push_back({std::move(pattern), std::move(handler)});
}

// The result points into entries_, so adding a route may invalidate it. Null when nothing matches.
const Router::Entry* Router::Lookup(std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    const std::string& pat = e.pattern;
    bool match;
    if (!pat.empty() && pat.back() == '/') {
      // "/a/" matches "/a/" and "/a/b" but not "/a"; Find handles that one with a redirect.
      match = path.substr(0, pat.size()) == pat;
    } else {
      match = path == pat;
    }
    // Two different patterns of equal length cannot both match one path, so the order of
    // registration does not matter.
    if (match && (!best || pat.size() > best->pattern.size())) best = &e;
  }
  return best;
}

bool Router::HasExact(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.pattern == path) return true;
  }
  return false;
}

// At most one of redirect and handler is set in the result; with neither, Serve answers 404.
Router::Match Router::Find(const Request& req) const {
  Match m;
  if (req.method == "CONNECT") {
    // Authority-form targets carry no path to clean; only the
    // trailing-slash redirect applies.
    if (!req.path.empty() && req.path.back() != '/' && !HasExact(req.path) &&
        HasExact(req.path + "/")) {
      m.redirect = JoinQuery(EscapePath(req.path + "/"), req.rawQuery);
      return m;
    }
    if (const Entry* e = Lookup(req.path)) {
      m.handler = &e->handler;
      m.pattern = e->pattern;
    }
    return m;
  }
  const std::string clean = CleanPath(req.path);
  // Tested before the canonical redirect, so "//a" with "/a/" registered reaches "/a/" in one
  // redirect, not two.
  if (clean.back() != '/' && !HasExact(clean)) {
    const std::string withSlash = clean + "/";
    if (HasExact(withSlash)) {
      m.redirect = JoinQuery(EscapePath(withSlash), req.rawQuery);
      return m;
    }
  }
  // Either spelling of the clean path is accepted: "/a(b)" equals clean and "/a%28b%29" equals its
  // escaped form, so both are served. "/%61" is neither and is redirected to "/a".
  if (EscapePath(clean) != req.rawPath && clean != req.rawPath) {
    m.redirect = JoinQuery(EscapePath(clean), req.rawQuery);
    return m;
  }
  if (const Entry* e = Lookup(clean)) {
    m.handler = &e->handler;
    m.pattern = e->pattern;
  }
  return m;
}

// Each branch uses the reply once: for the redirect, for the 404, or by handing it to the handler,
// which may answer later.
void Router::Serve(const Request& req, Reply reply) const {
  Match m = Find(req);
  if (!m.redirect.empty()) {
    reply(RedirectReply(req, m.redirect));
    return;
  }
  if (!m.handler) {
    reply(ErrorReply(404, "404 page not found"));
    return;
  }
  (*m.handler)(req, std::move(reply));
}

}  // namespace vantorel::http
