// What the process benchmarks share: milliseconds, medians, and the
// "figures:" list each prints at its end, one figure a line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vantorel::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline std::vector<std::string>& Figures() {
  static std::vector<std::string> figures;
  return figures;
}

inline void Figure(const std::string& name, double value, const char* unit = "") {
  char line[256];
  std::snprintf(line, sizeof line, "%-58s %10.3f%s", name.c_str(), value, unit);
  Figures().push_back(line);
}

inline void PrintFigures() {
  std::printf("figures:\n");
  for (const auto& f : Figures()) std::printf("%s\n", f.c_str());
}

}  // namespace vantorel::bench
