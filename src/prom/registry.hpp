// The metrics registry: holds collectors and gathers them into sorted,
// checked families on every scrape.
// Thread safety: Register and Gather may be called from any thread; the
// collector list is copied under the lock and the collectors run without
// it, so overlapping gathers run side by side.
// Failure: Register refuses a collector whose descriptors are invalid or
// clash with those of a collector already registered; a collector that
// announces no descriptors is accepted unchecked. Gather never stops early:
// it reports every failed or inconsistent sample in GatherResult::error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prom/model.hpp"
#include "util/mutex.hpp"

namespace vantorel::prom {

struct LabelView {
  std::string_view name;
  std::string_view value;
};

// Holds the label texts of gathered samples: a scrape's samples are laid
// out one after another in a few large blocks instead of a string per
// label, and all go at once with the last family that points into them.
class SampleStore {
 public:
  SampleStore() = default;
  SampleStore(const SampleStore&) = delete;
  SampleStore& operator=(const SampleStore&) = delete;

  // Room for n labels, each set by the caller before the store is read.
  LabelView* NewLabels(size_t n);
  std::string_view Copy(std::string_view text);
  // Label names may point into a descriptor instead of being copied.
  void Keep(DescPtr desc) { descs_.push_back(std::move(desc)); }

 private:
  void* Take(size_t bytes, size_t align) {
    const size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
    if (pad + bytes > left_) return TakeNewBlock(bytes);
    std::byte* p = next_ + pad;
    next_ = p + bytes;
    left_ -= pad + bytes;
    return p;
  }
  void* TakeNewBlock(size_t bytes);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  std::vector<DescPtr> descs_;
};

// One gathered sample; its labels are sorted by name and live in the
// family's store. All samples of a family have the family's type.
struct SampleRef {
  std::span<const LabelView> labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<SampleRef> samples;  // sorted by label count, then label values
  std::shared_ptr<const SampleStore> store;
};

// A family holding copies of the given samples, in the given order (the
// encoders' tests and benchmarks build families by hand).
Family MakeFamily(std::string name, std::string help, MetricType type,
                  const std::vector<Sample>& samples);

// Families and an error together: every collector runs and every good
// family is kept even when some samples fail, as a Prometheus client's
// gather does; the caller decides (the metrics handler answers 500).
struct GatherResult {
  std::vector<Family> families;  // sorted by name; empty families left out
  std::optional<Error> error;    // one error, or "%d error(s) occurred:" joined
};

class Registry {
 public:
  Result<void> Register(std::shared_ptr<Collector> collector);
  GatherResult Gather() const;

 private:
  mutable util::Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ VANTOREL_GUARDED_BY(mu_);
  // Announced by checked collectors.
  std::map<std::string, DescPtr, std::less<>> descs_ VANTOREL_GUARDED_BY(mu_);
};

// The sample as the registry's errors print it: label pairs and value in
// the compact protobuf text form, e.g.
// `label:<name:"id" value:"a" > gauge:<value:42 > `.
std::string CompactSampleText(std::span<const LabelView> labels, MetricType type, double value);

}  // namespace vantorel::prom
