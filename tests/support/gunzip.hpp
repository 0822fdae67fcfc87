// Inflates a gzip body for tests that check what the exporter compressed.
// Header-only: the tests that use it link zlib themselves.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vantorel::testing {

// The body must be exactly one whole gzip member: a truncated stream or
// bytes after the member fail the calling test.
inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out;
  char buf[1 << 14];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

}  // namespace vantorel::testing
