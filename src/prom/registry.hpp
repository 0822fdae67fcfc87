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

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prom/model.hpp"
#include "util/mutex.hpp"

namespace vantorel::prom {

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Sample> samples;  // sorted by label count, then label values
};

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
std::string CompactSampleText(const Sample& s);

}  // namespace vantorel::prom
