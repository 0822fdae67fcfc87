// gzip (RFC 1952) compression of a whole body at level 6, the usual default.
// Thread safety: none needed, each call has its own compressor.
// Failure: only running out of memory, as an Error.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vantorel::prom {

Result<std::string> Gzip(std::string_view in);

}  // namespace vantorel::prom
