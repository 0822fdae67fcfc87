#include "collector/registry.hpp"

#include <mutex>
#include <utility>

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

Result<void> RegisterPrometheus(prom::Registry& registry,
                                std::shared_ptr<ExporterRegistry> exporters) {
  return registry.Register(std::move(exporters));
}

}  // namespace vantorel::collector
