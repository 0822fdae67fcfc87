// The route table: exact and subtree patterns, longest pattern wins, with
// the canonical-path and trailing-slash redirects. Any method reaches the
// same handler. Built during set-up, only read afterwards (any thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace vantorel::http {

// Canonical form of a path: "/" for empty, a leading "/" added, "." and ".."
// resolved, runs of slashes collapsed; a trailing slash stays.
std::string CleanPath(std::string_view path);

// Escapes a decoded path for a URL (RFC 3986 path characters stay).
std::string EscapePath(std::string_view path);

// A 301 reply to the location (HTML link body for GET).
Response RedirectReply(const Request& req, std::string_view location);

class Router {
 public:
  // A pattern ending in "/" is a subtree; any other is an exact path.
  void Handle(std::string pattern, Handler handler);
  void Serve(const Request& req, Reply reply) const;

  // The outcome of matching, for tests: the pattern chosen, or a redirect.
  struct Match {
    const Handler* handler = nullptr;
    std::string pattern;
    std::string redirect;  // non-empty: answer 301 to this location
  };
  Match Find(const Request& req) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* Lookup(std::string_view path) const;
  bool HasExact(std::string_view path) const;
  std::vector<Entry> entries_;
};

}  // namespace vantorel::http
