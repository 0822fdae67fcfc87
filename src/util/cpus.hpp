// The number of CPUs this process may run on: its affinity mask (which a
// cpuset or taskset narrows), not the machine's count. At least 1.
#pragma once

#include <cstddef>

namespace vantorel::util {

size_t UsableCpus();

}  // namespace vantorel::util
