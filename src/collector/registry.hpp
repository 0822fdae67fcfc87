// The exporter registry: the program's own ordered list of metric families.
// To the metrics registry (prom::Registry) the whole list is one collector
// that announces no descriptors and collects every family in registration
// order.
// Ownership: the process entry makes the one exporter registry, registers
// the families in it and hands it to the app, which gives the metrics
// registry a share of it; gathering threads keep it alive while they run.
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

// Registers the exporter registry with the metrics registry as one
// (unchecked) collector.
Result<void> RegisterPrometheus(prom::Registry& registry,
                                std::shared_ptr<ExporterRegistry> exporters);

}  // namespace vantorel::collector
