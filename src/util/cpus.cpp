/*
 * Counts the CPUs in the affinity mask, with the standard library's figure as fallback.
 */
#include "util/cpus.hpp"

#include <sched.h>

#include <thread>

namespace vantorel::util {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell.
  return hw == 0 ? 1 : hw;
}

}  // namespace vantorel::util
