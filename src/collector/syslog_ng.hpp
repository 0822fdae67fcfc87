// The seven metric families built from syslog-ng's STATS listing. Each
// family owns one collector core and runs one query of its own per scrape;
// all publish gauges.
// Ownership: the families live from start-up to the end of the process.
// Thread safety: Collect may run on several gathering threads at once; the
// core's lock serialises the queries of one family.
// Failure: a failed query leaves the message families without samples and
// makes syslog_ng_up read 0; nothing is logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/registry.hpp"
#include "collector/stats.hpp"
#include "util/defaults.hpp"

namespace vantorel::collector {

// The --socket.path value when not empty, else the built-in default; logs
// which at debug level.
std::string GetSocketPath(std::string_view socketPathOption);

// A collector core for one family, with its descriptor and the socket path
// (from GetSocketPath) fixed now.
std::shared_ptr<SyslogNGCollector> NewSyslogNGCollector(std::string name, std::string help,
                                                        std::vector<std::string> labels,
                                                        std::string_view socketPathOption);

// One family: one row of the table below.
struct FamilyDef {
  std::string_view name;
  std::string_view help;
  std::vector<std::string> labels;
  // The rows it takes: objectType starts with the prefix and the metric is
  // one of these; each becomes a sample labelled by objectType, id and
  // instance. A family that takes no metric is the up gauge: 1 when its own
  // query succeeded, else 0.
  std::string_view prefix;
  std::vector<std::string_view> metrics;

  bool IsUp() const { return metrics.empty(); }
};

// The seven families, in table order.
const std::vector<FamilyDef>& FamilyDefs();

class SyslogNGFamily final : public Family {
 public:
  SyslogNGFamily(const FamilyDef& def, std::shared_ptr<SyslogNGCollector> core)
      : def_(def), core_(std::move(core)) {}
  void Collect(prom::SampleSink& sink) override;
  const FamilyDef& def() const { return def_; }
  SyslogNGCollector& core() const { return *core_; }

 private:
  const FamilyDef& def_;  // a row of FamilyDefs(), which lives for ever
  std::shared_ptr<SyslogNGCollector> core_;
};

// Builds the seven families in table order, each with a core made by
// NewSyslogNGCollector (so the socket path is fixed now).
std::vector<std::shared_ptr<SyslogNGFamily>> NewSyslogNGFamilies(std::string_view socketPathOption);

// Builds the seven families and registers each, right after building it,
// in the exporter registry.
void RegisterSyslogNGMetrics(ExporterRegistry& registry, std::string_view socketPathOption);

}  // namespace vantorel::collector
