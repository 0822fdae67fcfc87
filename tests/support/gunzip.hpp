// Inflates a gzip body for tests that check what the exporter compressed.
// Header-only: the tests that use it link zlib themselves.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/inflate.hpp"

namespace vantorel::testing {

// The body must be exactly one whole gzip member: a truncated stream or
// bytes after the member fail the calling test.
inline std::string Gunzip(const std::string& in) {
  bool whole = false;
  std::string out = Inflate(in, &whole);
  EXPECT_TRUE(whole) << "not exactly one whole gzip member";
  return out;
}

}  // namespace vantorel::testing
