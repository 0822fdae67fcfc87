// Plain request and response values and the handler form. Handlers know
// nothing of sockets: a test can call one with a Request and collect the
// Response it replies with.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::http {

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // request target as sent, e.g. "/metrics?x=1" or "*"
  std::string path;       // decoded path part of the target
  std::string rawPath;    // path part as sent (escaped form)
  std::string rawQuery;   // after "?", without it; empty when none
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // First value of a header (case-insensitive name), empty when absent.
  std::string_view Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string_view> Headers(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Run on the connection's thread when sending this response fails (the
  // client went away); the status may already be out by then.
  std::function<void(const std::string& error)> onWriteError;

  void Set(std::string_view name, std::string value);  // replaces all of that name
  void Remove(std::string_view name);
  std::string_view Get(std::string_view name) const;
};

// Called exactly once per request, from any thread.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(const Request&, Reply)>;

// The plain-text error reply: status, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", body text + "\n".
Response ErrorReply(int status, std::string_view text);

// Reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vantorel::http
