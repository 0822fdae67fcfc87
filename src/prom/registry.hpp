// The metrics registry: holds collectors and gathers them into sorted,
// checked families on every scrape.
// Thread safety: Register at start-up; Gather from any number of threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "prom/model.hpp"

namespace vantorel::prom {

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Sample> samples;  // sorted by label count, then label values
};

struct GatherResult {
  std::vector<Family> families;  // sorted by name; empty families left out
  std::optional<Error> error;    // one error, or "%d error(s) occurred:" joined
};

class Registry {
 public:
  // A collector that announces no descriptors is accepted unchecked.
  Result<void> Register(std::shared_ptr<Collector> collector);
  GatherResult Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace vantorel::prom
