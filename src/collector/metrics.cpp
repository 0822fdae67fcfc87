/*
 * Pairs a family's label names with its descriptor, then sends each row of label values to the
 * sink as a gauge sample.
 */
#include "collector/metrics.hpp"

#include <utility>

#include "util/text.hpp"

namespace vantorel::collector {

BaseMetrics NewBaseMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  // The labels are passed as they are here because the next line still has to move them into the
  // record.
  auto desc = prom::NewDesc(std::move(name), std::move(help), labels);
  return BaseMetrics{std::move(labels), std::move(desc)};
}

void BaseMetrics::collect(prom::SampleSink& sink, std::span<const std::string_view> labelValues,
                          double value) const {
  // Rows are nearly always valid; only a bad one pays for copies.
  std::vector<std::string> fixed;
  std::vector<std::string_view> mended;
  for (size_t i = 0; i < labelValues.size(); ++i) {
    if (util::IsValidUtf8(labelValues[i])) continue;
    if (mended.empty()) mended.assign(labelValues.begin(), labelValues.end());
    // The views in mended point into these strings, so fixed must never reallocate; room for every
    // label is reserved before the first is added.
    fixed.reserve(labelValues.size());
    mended[i] = fixed.emplace_back(util::ToValidUtf8(labelValues[i]));
  }
  sink.AddConst(desc, prom::MetricType::Gauge, value, mended.empty() ? labelValues : mended);
}

}  // namespace vantorel::collector
