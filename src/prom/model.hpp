// The Prometheus data model the exporter needs: descriptors, constant
// samples and the collector interface. Plain values, passed by value
// between the collectors, the registry and the encoders.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vantorel::prom {

enum class MetricType { Counter = 0, Gauge = 1, Summary = 2, Untyped = 3, Histogram = 4 };

// Lower-case type word of the text format ("gauge").
std::string_view TypeName(MetricType type);

// Name, help text and variable label names of one family; no constant
// labels. Immutable once built, shared by every sample of the family.
// err is set when the name or a label name breaks the naming rules; every
// sample built from such a descriptor fails with it.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> labelNames;
  std::optional<Error> err;
  // Indices into labelNames in name order: samples keep their labels
  // sorted, and sorting once here spares every sample a sort.
  std::vector<size_t> labelOrder;
};
using DescPtr = std::shared_ptr<const Desc>;

// Never fails itself: a bad name is kept in Desc::err and reported when a
// sample is built (or when a collector announcing it registers).
DescPtr NewDesc(std::string name, std::string help, std::vector<std::string> labelNames);

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

struct LabelPair {
  std::string name;
  std::string value;
};

// One constant sample. Labels are kept sorted by name.
struct Sample {
  DescPtr desc;
  MetricType type = MetricType::Gauge;
  std::vector<LabelPair> labels;
  double value = 0;
};

// Checks the descriptor, the type (counter, gauge or untyped: one value
// each), the label count and that every value is valid UTF-8 ("label value
// %q is not valid UTF-8").
Result<Sample> NewConstMetric(const DescPtr& desc, MetricType type, double value,
                              std::vector<std::string> labelValues);

// The checks of NewConstMetric, in the same order and with the same texts,
// for a sample that is written somewhere else than into a Sample.
std::optional<Error> CheckConstMetric(const Desc& desc, MetricType type,
                                      std::span<const std::string_view> labelValues);

// Receives samples (or a failed sample's error) from a collector. Safe to
// call from the collecting thread only.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Add(Result<Sample> sample) = 0;
  // The same as Add(NewConstMetric(desc, type, value, labelValues)). A sink
  // that can store the values without building a Sample overrides it: a
  // scrape hands over tens of thousands of these.
  virtual void AddConst(const DescPtr& desc, MetricType type, double value,
                        std::span<const std::string_view> labelValues);
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Announces the descriptors; a collector that announces none is
  // registered unchecked.
  virtual void Describe(std::vector<DescPtr>& out) const = 0;
  virtual void Collect(SampleSink& sink) = 0;
};

}  // namespace vantorel::prom
