// gzip (RFC 1952) compression of a whole body at zlib's default level.
// Thread safety: none needed, each call has its own compressor.
// Failure: zlib's own failure (in practice only out of memory) as an Error.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vantorel::prom {

Result<std::string> Gzip(std::string_view in);

}  // namespace vantorel::prom
