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
std::string GetSocketPath();

// A collector core for one family, with its descriptor, the discarding
// diagnostics sink and the socket path fixed now.
std::shared_ptr<SyslogNGCollector> NewSyslogNGCollector(std::string name, std::string help,
                                                        std::vector<std::string> labels);

// A message family: the rows whose objectType starts with the prefix and
// whose metric is one of the names become samples labelled by the row's
// objectType, id and instance.
class RowFamily : public Metric {
 public:
  void Collect(prom::SampleSink& sink) override;
  void Describe(std::vector<prom::DescPtr>& out) const { core_->Describe(out); }
  SyslogNGCollector& core() const { return *core_; }

 protected:
  RowFamily(std::shared_ptr<SyslogNGCollector> core, std::string_view prefix,
            std::vector<std::string_view> metricNames)
      : core_(std::move(core)), prefix_(prefix), metricNames_(std::move(metricNames)) {}

 private:
  bool Takes(const StatView& row) const;

  std::shared_ptr<SyslogNGCollector> core_;
  std::string_view prefix_;
  std::vector<std::string_view> metricNames_;
};

struct SyslogNGSourceProcessed final : RowFamily {
  explicit SyslogNGSourceProcessed(std::shared_ptr<SyslogNGCollector> c)
      : RowFamily(std::move(c), "src.", {"processed"}) {}
};
struct SyslogNGDestProcessed final : RowFamily {
  explicit SyslogNGDestProcessed(std::shared_ptr<SyslogNGCollector> c)
      : RowFamily(std::move(c), "dst.", {"processed"}) {}
};
struct SyslogNGDestDropped final : RowFamily {
  explicit SyslogNGDestDropped(std::shared_ptr<SyslogNGCollector> c)
      : RowFamily(std::move(c), "dst.", {"dropped"}) {}
};
struct SyslogNGDestStored final : RowFamily {
  explicit SyslogNGDestStored(std::shared_ptr<SyslogNGCollector> c)
      : RowFamily(std::move(c), "dst.", {"stored", "queued"}) {}
};
struct SyslogNGDestWritten final : RowFamily {
  explicit SyslogNGDestWritten(std::shared_ptr<SyslogNGCollector> c)
      : RowFamily(std::move(c), "dst.", {"written"}) {}
};
struct SyslogNGDestMemory final : RowFamily {
  explicit SyslogNGDestMemory(std::shared_ptr<SyslogNGCollector> c)
      : RowFamily(std::move(c), "dst.", {"memory_usage"}) {}
};

// syslog_ng_up: 1 when its own query succeeded, else 0.
class SyslogNGUp final : public Metric {
 public:
  explicit SyslogNGUp(std::shared_ptr<SyslogNGCollector> core) : core_(std::move(core)) {}
  void Collect(prom::SampleSink& sink) override;
  void Describe(std::vector<prom::DescPtr>& out) const { core_->Describe(out); }
  SyslogNGCollector& core() const { return *core_; }

 private:
  std::shared_ptr<SyslogNGCollector> core_;
};

// Name, help text and label names of each family, in table order.
struct FamilyDef {
  std::string_view name;
  std::string_view help;
  std::vector<std::string> labels;
};
const std::vector<FamilyDef>& FamilyDefs();

// Builds the seven families in table order, each with a core made by
// NewSyslogNGCollector (so the socket path is fixed now).
std::vector<std::shared_ptr<Metric>> NewSyslogNGFamilies();

// Builds the seven families and registers each, right after building it,
// in the exporter registry.
void RegisterSyslogNGMetrics();

}  // namespace vantorel::collector
