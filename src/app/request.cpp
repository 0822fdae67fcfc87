/*
 * Turns a check's refusal into the HTTP answer.
 */
#include "app/request.hpp"

#include <utility>

namespace vantorel::app {

void Request::Fail(int status) {
  if (answered || responseWriter == nullptr || !*responseWriter) return;
  http::Response r;
  r.status = status;
  r.Set("Content-Type", "text/html");
  r.body = error ? error->message : std::string();
  // Set before replying, so a Fail reached from within the reply does nothing.
  answered = true;
  (*responseWriter)(std::move(r));
}

}  // namespace vantorel::app
