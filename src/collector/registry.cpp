#include "collector/registry.hpp"

#include <mutex>

#include "prom/registry.hpp"

namespace vantorel::collector {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(std::vector<prom::DescPtr>&) const {}

void Registry::Collect(prom::SampleSink& sink) {
  // The snapshot lets the families run without the lock: a slow STATS query
  // never blocks a registration or another scrape's snapshot.
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

std::shared_ptr<Registry> ExporterRegistryPtr() {
  static auto* registry = new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *registry;
}

Registry& ExporterRegistry() { return *ExporterRegistryPtr(); }

Result<void> RegisterPrometheus(prom::Registry& registry) {
  return registry.Register(ExporterRegistryPtr());
}

}  // namespace vantorel::collector
