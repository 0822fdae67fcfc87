// Request checks applied to every incoming request before routing.
//
// The server builds one Request per incoming request and hands it to each
// check in the Server's `checks` list, in order; once `answered` is set
// the request is done and nothing else may write to its response. A
// Request lives on the stack of the request task that made it and is used
// by that thread only.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "http/types.hpp"
#include "util/error.hpp"

namespace vantorel::app {

struct Request;
// A request check (the design's name for it; not an http::Handler).
using HandlerFunc = std::function<void(Request&)>;

// What a check is given for one incoming request. Both pointers must stay
// valid while the checks run.
struct Request {
  const http::Request* request = nullptr;
  http::Reply* responseWriter = nullptr;  // replying through it answers the request
  std::optional<Error> error;             // set by a check that refuses the request
  bool answered = false;                  // set once Fail has written the answer

  // Answers with the status, Content-Type "text/html" and the text of
  // error as the whole body (no line end added). A request is answered at
  // most once: later calls do nothing, as a response has only one status.
  void Fail(int status);
};

}  // namespace vantorel::app
