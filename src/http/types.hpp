// Plain request and response values and the handler form. Handlers know
// nothing of sockets: a test can call one with a Request and collect the
// Response it replies with.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::http {

// Request header fields in arrival order, packed into one buffer: a head of
// many tiny fields must not cost far more memory than its own bytes (a
// vector of string pairs costs ~64 bytes per field, whatever its size).
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  void Add(std::string_view name, std::string_view value);
  size_t size() const { return count_; }
  bool Contains(std::string_view name) const;  // case-insensitive
  bool empty() const { return count_ == 0; }

  // Calls fn(name, value) for every field, in order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    size_t i = 0;
    while (i < packed_.size()) {
      const std::string_view name = Next(i);
      const std::string_view value = Next(i);
      fn(name, value);
    }
  }

 private:
  // Each part is its length as a varint, then its bytes.
  std::string_view Next(size_t& i) const;

  std::string packed_;
  size_t count_ = 0;
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // request target as sent, e.g. "/metrics?x=1" or "*"
  std::string path;       // decoded path part of the target
  std::string rawPath;    // path part as sent (escaped form)
  std::string rawQuery;   // after "?", without it; empty when none
  unsigned version = 11;  // 10 or 11
  HeaderList headers;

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
  // Whatever must live until the answer has been written or dropped (a
  // claim on a memory budget); the connection lets go of it then.
  std::shared_ptr<const void> hold;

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
