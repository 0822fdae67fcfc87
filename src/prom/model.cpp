/*
 * Turns names and values into checked descriptors and samples. NewDesc validates the names once,
 * stores the first failure in the descriptor, and computes the label order that its samples reuse.
 * NewConstMetric and CheckConstMetric run the same private Check, so both refuse the same input
 * with the same text. SampleSink::AddConst is the default path, which builds a full Sample and
 * passes it, or its error, to Add.
 */
#include "prom/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vantorel::prom {

namespace {
// Colon is left out because label names share this test; only metric names add it.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      // Leaves the switch so that a value outside the enum also reads as "untyped".
      break;
  }
  return "untyped";
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsNameStart(c) || IsDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  // Names beginning with "__" are reserved for Prometheus' own use.
  if (name.empty() || !IsNameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsNameStart(c) || IsDigit(c); });
}

DescPtr NewDesc(std::string name, std::string help, std::vector<std::string> labelNames) {
  Desc d{std::move(name), std::move(help), std::move(labelNames), std::nullopt, {}};
  d.labelOrder.resize(d.labelNames.size());
  for (size_t i = 0; i < d.labelOrder.size(); ++i) d.labelOrder[i] = i;
  // Sorts indices, not names, so labelNames keeps the order in which callers pass values. Names
  // {"zone", "app"} give labelOrder {1, 0}.
  std::stable_sort(d.labelOrder.begin(), d.labelOrder.end(),
                   [&](size_t a, size_t b) { return d.labelNames[a] < d.labelNames[b]; });
  // The encoders write names unescaped, so a bad name must never reach them.
  if (!IsValidMetricName(d.name)) {
    d.err = Error{util::Quote(d.name) + " is not a valid metric name"};
  } else {
    // Stops at the first bad label, and is skipped when the metric name is already bad. Each name
    // is compared only with those before it, so a duplicate is reported at its second occurrence.
    for (auto it = d.labelNames.begin(); it != d.labelNames.end() && !d.err; ++it) {
      const auto& l = *it;
      if (!IsValidLabelName(l)) {
        d.err = Error{fmt::format("{} is not a valid label name for metric {}", util::Quote(l),
                                  util::Quote(d.name))};
      } else if (std::find(d.labelNames.begin(), it, l) != it) {
        d.err = Error{"duplicate label names in constant and variable labels for metric " +
                      util::Quote(d.name)};
      }
    }
  }
  return std::make_shared<const Desc>(std::move(d));
}

namespace {

// A template so that owned strings and string views are checked without converting either.
template <class Values>
std::optional<Error> Check(const Desc& desc, MetricType type, const Values& labelValues) {
  if (desc.err) return desc.err;
  if (type != MetricType::Counter && type != MetricType::Gauge && type != MetricType::Untyped) {
    return Error{
        fmt::format("a constant {} metric cannot be built from a single value", TypeName(type))};
  }
  // NewConstMetric indexes labelValues by labelOrder, so a count mismatch must be refused before
  // that.
  if (labelValues.size() != desc.labelNames.size()) {
    return Error{fmt::format(
        "inconsistent label cardinality: expected {} label values but got {} for metric {}",
        desc.labelNames.size(), labelValues.size(), util::Quote(desc.name))};
  }
  for (const auto& v : labelValues) {
    if (!util::IsValidUtf8(v)) {
      return Error{"label value " + util::Quote(v) + " is not valid UTF-8"};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> CheckConstMetric(const Desc& desc, MetricType type,
                                      std::span<const std::string_view> labelValues) {
  return Check(desc, type, labelValues);
}

Result<Sample> NewConstMetric(const DescPtr& desc, MetricType type, double value,
                              std::vector<std::string> labelValues) {
  // Must precede the moves below: the error text quotes the values.
  if (auto err = Check(*desc, type, labelValues)) return std::unexpected(std::move(*err));
  Sample s{desc, type, {}, value};
  s.labels.reserve(labelValues.size());
  // labelOrder holds each index once, so no value is moved twice. With labelOrder {1, 0}, values
  // {"eu", "web"} become app="web", zone="eu".
  for (size_t i : desc->labelOrder) {
    s.labels.push_back({desc->labelNames[i], std::move(labelValues[i])});
  }
  return s;
}

void SampleSink::AddConst(const DescPtr& desc, MetricType type, double value,
                          std::span<const std::string_view> labelValues) {
  // Copies the views into strings, so the Sample doesn't depend on the caller's buffers.
  Add(NewConstMetric(desc, type, value, {labelValues.begin(), labelValues.end()}));
}

}  // namespace vantorel::prom
