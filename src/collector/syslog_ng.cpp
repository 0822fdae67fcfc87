#include "collector/syslog_ng.hpp"

#include <functional>
#include <utility>

#include "cli/options.hpp"
#include "log/logger.hpp"

namespace vantorel::collector {

const std::vector<FamilyDef>& FamilyDefs() {
  static const std::vector<FamilyDef> defs = {
      {"syslog_ng_source_messages_processed_total",
       "Number of messages processed by this source.",
       {"type", "id", "source"}},
      {"syslog_ng_destination_messages_processed_total",
       "Number of messages processed by this destination.",
       {"type", "id", "destination"}},
      {"syslog_ng_destination_messages_dropped_total",
       "Number of messages dropped by this destination due to store overflow.",
       {"type", "id", "destination"}},
      {"syslog_ng_destination_messages_stored_total",
       "Number of messages currently stored for this destination.",
       {"type", "id", "destination"}},
      {"syslog_ng_destination_messages_written_total",
       "Number of messages successfully written by this destination.",
       {"type", "id", "destination"}},
      {"syslog_ng_destination_bytes_stored_total",
       "Bytes of memory currently used to store messages for this destination.",
       {"type", "id", "destination"}},
      {"syslog_ng_up", "Reads 1 if the syslog-ng server could be reached, else 0.", {}},
  };
  return defs;
}

std::string GetSocketPath() {
  const std::string& fromFlag = cli::Values().socketPath;
  if (!fromFlag.empty()) {
    log::Debug("Using socket path from command line: {}", fromFlag);
    return fromFlag;
  }
  log::Debug("Using default socket path: {}", util::defaults::kSocketPath);
  return std::string(util::defaults::kSocketPath);
}

std::shared_ptr<SyslogNGCollector> NewSyslogNGCollector(std::string name, std::string help,
                                                        std::vector<std::string> labels) {
  std::string path = GetSocketPath();
  log::Debug("Creating SyslogNGCollector with socket path: {}", path);
  auto base = std::make_shared<const BaseMetrics>(
      NewBaseMetrics(std::move(name), std::move(help), std::move(labels)));
  return std::make_shared<SyslogNGCollector>(std::move(base), std::move(path), DiscardingSink());
}

bool RowFamily::Takes(const StatView& row) const {
  if (row.objectType.substr(0, 4) != prefix_) return false;
  for (auto name : metricNames_) {
    if (row.metric == name) return true;
  }
  return false;
}

void RowFamily::Collect(prom::SampleSink& sink) {
  // Rows are picked as they are read, so only the taken ones are ever
  // copied; the samples go to the sink after the query has let go of the
  // lock.
  const BaseMetrics& base = core_->baseMetrics();
  std::vector<Result<prom::Sample>> samples;
  auto result = core_->collectStats([&](const StatView& row) {
    if (!Takes(row)) return;
    samples.push_back(base.sample(
        {std::string(row.objectType), std::string(row.id), std::string(row.instance)}, row.value));
  });
  if (result.err) {
    core_->logger().Log({{"level", std::string_view("error")},
                         {"msg", std::string_view("Error collecting syslog-ng stats")},
                         {"err", &*result.err}});
    return;
  }
  for (auto& s : samples) sink.Add(std::move(s));
}

void SyslogNGUp::Collect(prom::SampleSink& sink) {
  // Only success counts here; the rows are parsed and dropped.
  auto result = core_->collectStats([](const StatView&) {});
  core_->baseMetrics().collect(sink, {}, !result.err && result.ok ? 1.0 : 0.0);
}

namespace {

void BuildFamilies(const std::function<void(std::shared_ptr<Metric>)>& take) {
  const auto& defs = FamilyDefs();
  auto core = [&](size_t i) {
    return NewSyslogNGCollector(std::string(defs[i].name), std::string(defs[i].help),
                                defs[i].labels);
  };
  take(std::make_shared<SyslogNGSourceProcessed>(core(0)));
  take(std::make_shared<SyslogNGDestProcessed>(core(1)));
  take(std::make_shared<SyslogNGDestDropped>(core(2)));
  take(std::make_shared<SyslogNGDestStored>(core(3)));
  take(std::make_shared<SyslogNGDestWritten>(core(4)));
  take(std::make_shared<SyslogNGDestMemory>(core(5)));
  take(std::make_shared<SyslogNGUp>(core(6)));
}

}  // namespace

std::vector<std::shared_ptr<Metric>> NewSyslogNGFamilies() {
  std::vector<std::shared_ptr<Metric>> out;
  BuildFamilies([&](std::shared_ptr<Metric> m) { out.push_back(std::move(m)); });
  return out;
}

void RegisterSyslogNGMetrics() {
  BuildFamilies([](std::shared_ptr<Metric> m) { ExporterRegistry().Register(std::move(m)); });
}

}  // namespace vantorel::collector
