// Checks a scrape URI as an HTTP client would take it from a request line.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace vantorel::util {

// Succeeds when the text parses as a request URI (an absolute URI or an
// absolute path) whose scheme, compared without case, is "http" or
// "https". Failures:
//   invalid URI format: parse "<uri>": <reason>
//   unsupported scheme: <scheme>
// Pure; any thread may call it.
Result<void> ValidateURI(std::string_view uri);

}  // namespace vantorel::util
