#include "cli/options.hpp"

namespace vantorel::cli {

Options& Values() {
  static Options* values = new Options;
  return *values;
}

// Placeholder until the option parser lands: every option keeps its default.
void Parse(int, char**) {}

}  // namespace vantorel::cli
