#include "prom/gzip.hpp"

#include <libdeflate.h>

#include <memory>

namespace vantorel::prom {

namespace {

// The default level of zlib and of the usual gzip writers.
constexpr int kLevel = 6;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

// libdeflate compresses the whole body in one call, several times faster
// than zlib's streaming deflate at the same level; the body is whole anyway.
Result<std::string> Gzip(std::string_view in) {
  const std::unique_ptr<libdeflate_compressor, FreeCompressor> c(
      libdeflate_alloc_compressor(kLevel));
  if (!c) return Fail("gzip: out of memory");
  // Room for the worst case, compressed into in place: the pages the
  // compressor never reaches are never touched, so they cost no resident
  // memory, and the string keeps only the bytes it wrote.
  std::string out;
  out.resize_and_overwrite(
      libdeflate_gzip_compress_bound(c.get(), in.size()), [&](char* buf, size_t size) {
        return libdeflate_gzip_compress(c.get(), in.data(), in.size(), buf, size);
      });
  if (out.empty()) return Fail("gzip: output exceeds its bound");  // the bound rules this out
  out.shrink_to_fit();  // the body is kept until sent; keep only what it holds
  return out;
}

}  // namespace vantorel::prom
