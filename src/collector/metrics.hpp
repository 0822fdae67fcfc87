// The descriptor record of one metric family and the one way its samples
// are built.
// Ownership: immutable after construction; shared by the family's collector
// core. Thread safety: any thread may call collect.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prom/model.hpp"

namespace vantorel::collector {

struct BaseMetrics {
  std::vector<std::string> labels;
  prom::DescPtr desc;

  // Hands one constant gauge sample to the sink. A label value that is not
  // valid UTF-8 has each bad sequence replaced with U+FFFD, so one odd row
  // cannot fail the whole scrape.
  void collect(prom::SampleSink& sink, std::span<const std::string_view> labelValues,
               double value) const;
};

BaseMetrics NewBaseMetrics(std::string name, std::string help, std::vector<std::string> labels);

}  // namespace vantorel::collector
