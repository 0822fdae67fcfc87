// Request checks applied to every incoming request before routing.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "http/types.hpp"
#include "util/error.hpp"

namespace vantorel::app {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

// What a check is given for one incoming request.
struct Request {
  const http::Request* request = nullptr;
  http::Reply* responseWriter = nullptr;  // replying through it answers the request
  std::optional<Error> error;             // set by a check that refuses the request
  std::vector<HandlerFunc> handlers;
  bool answered = false;  // set once Fail has written the answer

  // Answers with the status, Content-Type "text/html" and the text of error.
  void Fail(int status);
};

}  // namespace vantorel::app
