// Small collectors for the prom tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "prom/model.hpp"

namespace vantorel::prom::testing {

// Hands over a fixed list of samples (or failed samples) on every Collect.
class ListCollector final : public Collector {
 public:
  explicit ListCollector(std::vector<Result<Sample>> items, std::vector<DescPtr> descs = {})
      : items_(std::move(items)), descs_(std::move(descs)) {}
  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void Collect(SampleSink& sink) override {
    for (const auto& i : items_) sink.Add(i);
  }

 private:
  std::vector<Result<Sample>> items_;
  std::vector<DescPtr> descs_;
};

// Runs a function as its Collect.
class FuncCollector final : public Collector {
 public:
  explicit FuncCollector(std::function<void(SampleSink&)> f) : f_(std::move(f)) {}
  void Describe(std::vector<DescPtr>&) const override {}
  void Collect(SampleSink& sink) override { f_(sink); }

 private:
  std::function<void(SampleSink&)> f_;
};

inline Sample Gauge(const DescPtr& d, double v, std::vector<std::string> labels) {
  return *NewConstMetric(d, MetricType::Gauge, v, std::move(labels));
}

}  // namespace vantorel::prom::testing
