// Inflates one gzip member with zlib. Header-only and free of the test
// framework, so the benchmarks can check what the exporter compressed too;
// the callers link zlib themselves.
#pragma once

#include <zlib.h>

#include <string>

namespace vantorel::testing {

// Sets *whole to whether the input was exactly one whole gzip member (not
// truncated, nothing after it); returns what inflated either way.
inline std::string Inflate(const std::string& in, bool* whole) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) {
    *whole = false;
    return "";
  }
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  *whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

}  // namespace vantorel::testing
