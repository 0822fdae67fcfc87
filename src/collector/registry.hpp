// The exporter registry: the program's own ordered list of metric families.
// To the metrics registry (prom::Registry) the whole list is one collector
// that announces no descriptors and collects every family in registration
// order.
// Thread safety: Register takes the writer lock, GetMetrics the reader lock;
// Collect holds no lock while the families run.
#pragma once

#include <memory>
#include <vector>

#include "prom/model.hpp"
#include "util/mutex.hpp"

namespace vantorel::prom {
class Registry;
}

namespace vantorel::collector {

// What a metric family offers the exporter registry.
class Family {
 public:
  virtual ~Family() = default;
  virtual void Collect(prom::SampleSink& sink) = 0;
};

class ExporterRegistry final : public prom::Collector {
 public:
  void Register(std::shared_ptr<Family> family);
  // A snapshot: later registrations do not change it.
  std::vector<std::shared_ptr<Family>> GetMetrics() const;
  void Describe(std::vector<prom::DescPtr>& out) const override;
  void Collect(prom::SampleSink& sink) override;

 private:
  mutable util::SharedMutex mu_;
  std::vector<std::shared_ptr<Family>> families_ VANTOREL_GUARDED_BY(mu_);
};

// The one process-wide exporter registry; exists, empty, from program start.
ExporterRegistry& GlobalExporterRegistry();
std::shared_ptr<ExporterRegistry> GlobalExporterRegistryPtr();

// Registers the process-wide exporter registry with the metrics registry as
// one (unchecked) collector.
Result<void> RegisterPrometheus(prom::Registry& registry);

}  // namespace vantorel::collector
