#include "collector/metrics.hpp"

#include <utility>

#include "util/text.hpp"

namespace vantorel::collector {

BaseMetrics NewBaseMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  auto desc = prom::NewDesc(std::move(name), std::move(help), labels);
  return BaseMetrics{std::move(labels), std::move(desc)};
}

Result<prom::Sample> BaseMetrics::sample(std::vector<std::string> labelValues, double value) const {
  for (auto& v : labelValues) {
    if (!util::IsValidUtf8(v)) v = util::ToValidUtf8(v);
  }
  return prom::NewConstMetric(desc, prom::MetricType::Gauge, value, std::move(labelValues));
}

void BaseMetrics::collect(prom::SampleSink& sink, std::vector<std::string> labelValues,
                          double value) const {
  sink.Add(sample(std::move(labelValues), value));
}

}  // namespace vantorel::collector
