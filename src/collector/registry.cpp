#include "collector/registry.hpp"

#include <mutex>

#include "prom/registry.hpp"

namespace vantorel::collector {

void ExporterRegistry::Register(std::shared_ptr<Family> family) {
  util::WriterLock lock(mu_);
  families_.push_back(std::move(family));
}

std::vector<std::shared_ptr<Family>> ExporterRegistry::GetMetrics() const {
  util::ReaderLock lock(mu_);
  return families_;
}

void ExporterRegistry::Describe(std::vector<prom::DescPtr>&) const {}

void ExporterRegistry::Collect(prom::SampleSink& sink) {
  // The snapshot lets the families run without the lock: a slow STATS query
  // never blocks a registration or another scrape's snapshot.
  for (const auto& family : GetMetrics()) family->Collect(sink);
}

std::shared_ptr<ExporterRegistry> GlobalExporterRegistryPtr() {
  // Never destroyed: gathering threads may still use it while the process ends.
  static auto* registry =
      new std::shared_ptr<ExporterRegistry>(std::make_shared<ExporterRegistry>());
  return *registry;
}

ExporterRegistry& GlobalExporterRegistry() { return *GlobalExporterRegistryPtr(); }

Result<void> RegisterPrometheus(prom::Registry& registry) {
  return registry.Register(GlobalExporterRegistryPtr());
}

}  // namespace vantorel::collector
