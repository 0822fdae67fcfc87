#include "prom/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace vantorel::prom {

Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  // 15 window bits + 16 asks zlib for the gzip wrapper instead of zlib's own.
  if (int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Fail(std::string("gzip: ") + zError(rc));
  }
  // Room for the worst case, left unwritten: the pages deflate never
  // reaches are never touched, so they cost no resident memory.
  auto grow = [](std::string& s, size_t n) {
    s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
  };
  std::string out;
  grow(out, deflateBound(&zs, static_cast<uLong>(in.size())));
  constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();
  size_t inPos = 0;
  size_t outPos = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (out.size() - outPos < 64) grow(out, out.size() * 2 + 64);
    const size_t inChunk = std::min(in.size() - inPos, kMaxChunk);
    const size_t outChunk = std::min(out.size() - outPos, kMaxChunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + inPos));
    zs.avail_in = static_cast<uInt>(inChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    zs.avail_out = static_cast<uInt>(outChunk);
    const bool last = inPos + inChunk == in.size();
    rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      return Fail(std::string("gzip: ") + zError(rc));
    }
    inPos += inChunk - zs.avail_in;
    outPos += outChunk - zs.avail_out;
  }
  deflateEnd(&zs);
  out.resize(outPos);
  out.shrink_to_fit();  // the body is kept until sent; keep only what it holds
  return out;
}

}  // namespace vantorel::prom
