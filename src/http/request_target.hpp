// The request target of a request line: origin form ("/path?query"),
// absolute form ("http://host/path"), authority form (CONNECT) and "*".
#pragma once

#include <string>

#include "http/types.hpp"
#include "util/error.hpp"

namespace vantorel::http {

// Turns one parsed request line + headers into a Request (decoded path,
// raw path, query). Fails on targets that are not valid URIs.
Result<Request> MakeRequest(std::string method, std::string target, unsigned version,
                            HeaderList headers);

}  // namespace vantorel::http
