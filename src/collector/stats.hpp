// The client of syslog-ng's control socket: one STATS query per call, its
// listing parsed into Stat rows.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/metrics.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace vantorel::collector {

// One row of the listing, fields as they stand in the row (no trimming of
// single fields, no encoding check).
struct Stat {
  std::string objectType;  // at least 4 bytes; "src." / "dst." tell the owner
  std::string id;
  std::string instance;
  std::string state;
  std::string metric;
  double value = 0;
};

// The same row as views into the line it was parsed from: valid only as
// long as that line, but free of allocations, which matters at tens of
// thousands of rows per scrape.
struct StatView {
  std::string_view objectType;
  std::string_view id;
  std::string_view instance;
  std::string_view state;
  std::string_view metric;
  double value = 0;
};

// One row, its line feed included. Checks in order: six ";"-separated
// parts ("insufficient parts: %d < 6"), a first part of at least 4 bytes
// ("invalid name: %s"), then the sixth part as a whole number (the number
// parse's error). Pure; any thread.
//
// syslog-ng writes a field holding ";" or a double quote inside double
// quotes, a double quote within as \": such a field runs to its closing
// quote and loses that quoting (\" becomes ", every other backslash pair
// stays as it stands, a ";" inside is part of the field). A row whose
// quoting is broken (no closing quote, or one followed by neither ";" nor
// the row's end) is split at every ";" like a row without quotes.
Result<Stat> parseStatLine(std::string_view line);
// The views point into line, or into scratch for a field whose \" had to
// be undone: both must outlive them. scratch is overwritten.
Result<StatView> parseStatLineView(std::string_view line, std::string& scratch);

// The rows a family takes: those whose object type starts with prefix and
// whose metric is one of metrics. Neither may hold a ";".
struct RowPick {
  std::string_view prefix;
  std::span<const std::string_view> metrics;

  bool Takes(std::string_view objectType, std::string_view metric) const;
};

// The collector core of one metric family. Fields never change after
// construction.
// Thread safety: collectStats may be called from any number of threads; its
// mutex lets one query of this core run at a time (held across the socket
// I/O, bounded by the 1-second deadline once connected; connecting never
// blocks). Cores do not share locks.
// Failure: a query fails with "Error connecting to syslog-ng: %v", "Failed
// to set conn deadline: %v", "Error writing to control socket: %v" or
// "Error reading header from control socket: %v". A read failure after the
// header ends the listing as a success with the rows read so far. Nothing
// is logged: a failure reaches the scrape only as syslog_ng_up reading 0.
class SyslogNGCollector {
 public:
  SyslogNGCollector(std::shared_ptr<const BaseMetrics> base, std::string sockPath);

  // One query, handing each row that parses to visit as it is read; visit
  // runs under the lock, so it should only pick and copy. On failure visit
  // is never called. pick, when given, decides first from a row's object
  // type and metric: a row it declines is never handed to visit, and
  // mostly not even split. An empty visit only reads the listing to its end.
  using RowVisitor = std::function<void(const StatView&)>;
  Result<> collectStats(const RowVisitor& visit, const RowPick* pick = nullptr);

  const BaseMetrics& baseMetrics() const { return *base_; }
  const std::string& sockPath() const { return sockPath_; }
  void Describe(std::vector<prom::DescPtr>& out) const { out.push_back(base_->desc); }

 private:
  Result<> Query(const RowVisitor& visit, const RowPick* pick) VANTOREL_REQUIRES(mutex_);

  const std::shared_ptr<const BaseMetrics> base_;
  util::Mutex mutex_;  // one query of this core at a time
  const std::string sockPath_;
};

// The exact request: a bare "STATS" makes newer syslog-ng abort, while every
// version answers "STATS CSV" with the same listing.
inline constexpr std::string_view kStatsRequest = "STATS CSV\n";

}  // namespace vantorel::collector
