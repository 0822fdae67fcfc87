#include "config/config.hpp"

namespace vantorel::config {

const Config& DefaultConfig() {
  static const Config kDefault{};
  return kDefault;
}

}  // namespace vantorel::config
