#include "config/config.hpp"

namespace vantorel::config {

const Config& DefaultConfig() {
  // Built once and never destroyed: threads may read it while the process ends.
  static const Config* const kDefault = new Config();
  return *kDefault;
}

}  // namespace vantorel::config
