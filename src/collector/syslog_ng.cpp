/*
 * Publishes syslog-ng statistics as gauges, driven by a static table of family definitions.
 * BuildFamilies walks that table, pairs every row with a core of its own and passes the finished
 * family to a callback, which either stores it in a vector or registers it. On a scrape, Collect
 * queries through the core and sends the picked rows to the sink, or boils the query down to 1 or
 * 0 for the up family.
 */
#include "collector/syslog_ng.hpp"

#include <functional>
#include <utility>

#include "log/logger.hpp"

namespace vantorel::collector {

const std::vector<FamilyDef>& FamilyDefs() {
  // Families keep references to these rows, so the table is a static built once on the first call
  // and never changed. Each label list must stay in the order in which Collect supplies the
  // values. The last row has no labels and no metrics, and the empty metrics list is what makes
  // IsUp true.
  static const std::vector<FamilyDef> defs = {
      {"syslog_ng_source_messages_processed_total",
       "Number of messages processed by this source.",
       {"type", "id", "source"},
       "src.",
       {"processed"}},
      {"syslog_ng_destination_messages_processed_total",
       "Number of messages processed by this destination.",
       {"type", "id", "destination"},
       "dst.",
       {"processed"}},
      {"syslog_ng_destination_messages_dropped_total",
       "Number of messages dropped by this destination due to store overflow.",
       {"type", "id", "destination"},
       "dst.",
       {"dropped"}},
      {"syslog_ng_destination_messages_stored_total",
       "Number of messages currently stored for this destination.",
       {"type", "id", "destination"},
       "dst.",
       {"stored", "queued"}},
      {"syslog_ng_destination_messages_written_total",
       "Number of messages successfully written by this destination.",
       {"type", "id", "destination"},
       "dst.",
       {"written"}},
      {"syslog_ng_destination_bytes_stored_total",
       "Bytes of memory currently used to store messages for this destination.",
       {"type", "id", "destination"},
       "dst.",
       {"memory_usage"}},
      {"syslog_ng_up", "Reads 1 if the syslog-ng server could be reached, else 0.", {}, "", {}},
  };
  return defs;
}

std::string GetSocketPath(std::string_view socketPathOption) {
  if (!socketPathOption.empty()) {
    log::Debug("Using socket path from command line: {}", socketPathOption);
    return std::string(socketPathOption);
  }
  log::Debug("Using default socket path: {}", util::defaults::kSocketPath);
  return std::string(util::defaults::kSocketPath);
}

std::shared_ptr<SyslogNGCollector> NewSyslogNGCollector(std::string name, std::string help,
                                                        std::vector<std::string> labels,
                                                        std::string_view socketPathOption) {
  std::string path = GetSocketPath(socketPathOption);
  log::Debug("Creating SyslogNGCollector with socket path: {}", path);
  // The descriptor is built once and shared as const, so scrapes reuse it instead of rebuilding
  // names and labels.
  auto base = std::make_shared<const BaseMetrics>(
      NewBaseMetrics(std::move(name), std::move(help), std::move(labels)));
  return std::make_shared<SyslogNGCollector>(std::move(base), std::move(path));
}

void SyslogNGFamily::Collect(prom::SampleSink& sink) {
  const BaseMetrics& base = core_->baseMetrics();
  if (def_.IsUp()) {
    // Only success counts here; the rows are read and dropped unlooked at.
    const bool up = core_->collectStats(SyslogNGCollector::RowVisitor{}).has_value();
    // The empty value list matches the empty label list of the up row.
    base.collect(sink, {}, up ? 1.0 : 0.0);
    return;
  }
  // Rows are picked as they are read and go straight to the sink, which
  // copies what it keeps: nothing is built for a row not taken. A failed
  // query hands over no row at all, and its error is left to the up family.
  const RowPick pick{def_.prefix, def_.metrics};
  (void)core_->collectStats(
      [&](const StatView& row) {
        // The order follows the table's labels: objectType fills "type", id fills "id", and
        // instance fills "source" or "destination". A row with objectType "dst.file", metric
        // "dropped" and value 3 becomes a sample of 3 in the dropped family only.
        const std::string_view values[] = {row.objectType, row.id, row.instance};
        base.collect(sink, values, row.value);
      },
      &pick);
}

namespace {

void BuildFamilies(std::string_view socketPathOption,
                   const std::function<void(std::shared_ptr<SyslogNGFamily>)>& take) {
  // The loop must bind by reference: the family stores a reference to def, and a copy would be
  // gone after the iteration.
  for (const FamilyDef& def : FamilyDefs()) {
    take(std::make_shared<SyslogNGFamily>(
        def, NewSyslogNGCollector(std::string(def.name), std::string(def.help), def.labels,
                                  socketPathOption)));
  }
}

}  // namespace

std::vector<std::shared_ptr<SyslogNGFamily>> NewSyslogNGFamilies(
    std::string_view socketPathOption) {
  std::vector<std::shared_ptr<SyslogNGFamily>> out;
  // Capturing by reference is fine because the callback runs only during this call.
  BuildFamilies(socketPathOption, [&](auto family) { out.push_back(std::move(family)); });
  return out;
}

void RegisterSyslogNGMetrics(ExporterRegistry& registry, std::string_view socketPathOption) {
  BuildFamilies(socketPathOption, [&](auto family) { registry.Register(std::move(family)); });
}

}  // namespace vantorel::collector
