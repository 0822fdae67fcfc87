// A synthetic STATS CSV listing for the benchmarks that need one of a given
// size without a daemon behind it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vantorel::bench {

// Rows as syslog-ng prints them for sources and file destinations, every
// one a row the exporter publishes (as bench/peak_rss.py generates them).
inline std::string GeneratedRows(size_t rows) {
  static const char* const kDstTypes[] = {"processed", "dropped", "queued", "written",
                                          "memory_usage"};
  std::string out;
  size_t n = 0;
  for (size_t i = 0; n < rows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%06zu", i);
    if (i % 6 == 0) {
      out += "src.file;s_app_" + std::string(id) + "#0;/var/log/app/" + id + ".log;a;processed;" +
             std::to_string(i * 7) + "\n";
      ++n;
    }
    for (const char* t : kDstTypes) {
      if (n == rows) break;
      out += "dst.file;d_app_" + std::string(id) + "#0;/var/log/out/" + id + ".log;a;" + t + ";" +
             std::to_string(i * 13) + "\n";
      ++n;
    }
  }
  return out;
}

}  // namespace vantorel::bench
