// The assertions the fuzz targets use: a broken property prints what broke
// (and, for FUZZ_CHECK_SHOW, the text it was judged on, escaped) and
// aborts, which libFuzzer reports as a crash with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantorel::fuzz {

[[noreturn]] inline void Broken(const char* file, int line, const char* what,
                                std::string_view shown = {}) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!shown.empty()) {
    std::fputs("  on: \"", stderr);
    for (const char ch : shown) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputs("\"\n", stderr);
  }
  std::abort();
}

}  // namespace vantorel::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void() : ::vantorel::fuzz::Broken(__FILE__, __LINE__, #cond))
#define FUZZ_CHECK_SHOW(cond, text) \
  ((cond) ? void() : ::vantorel::fuzz::Broken(__FILE__, __LINE__, #cond, (text)))
