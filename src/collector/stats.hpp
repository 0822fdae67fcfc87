// The client of syslog-ng's control socket: one STATS query per call, its
// listing parsed into Stat rows.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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

// A structured key/value diagnostics sink. Values are handed over unformatted
// so a sink that drops them costs nothing per row.
using DiagValue = std::variant<std::string_view, const Error*, const StatView*>;
struct DiagField {
  std::string_view key;
  DiagValue value;
};
class DiagnosticsSink {
 public:
  virtual ~DiagnosticsSink() = default;
  virtual void Log(std::initializer_list<DiagField> record) = 0;
  // False when every record would be dropped: the per-row records of a
  // listing are then not built at all.
  virtual bool Records() const { return true; }
};

// The sink every collector core gets: drops every record, so the query's
// diagnostics never reach the log, the standard streams or an HTTP answer.
DiagnosticsSink& DiscardingSink();

// What one query returns: rows on success, else no rows, ok false and the
// error. ok is true exactly when err is empty. A record rather than a
// Result because the up family reads ok and the row families log err, from
// the same call.
struct StatsResult {
  std::vector<Stat> rows;
  bool ok = false;
  std::optional<Error> err;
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
// header ends the listing as a success with the rows read so far.
class SyslogNGCollector {
 public:
  SyslogNGCollector(std::shared_ptr<const BaseMetrics> base, std::string sockPath,
                    DiagnosticsSink& logger);

  StatsResult collectStats();

  // The same query, handing each accepted row to visit as it is read
  // instead of collecting them; visit runs under the lock, so it should only
  // pick and copy. On failure visit is never called and rows stays empty.
  // pick, when given, decides first from a row's object type and metric:
  // a row it declines is never handed to visit, and when the diagnostics
  // sink records nothing its value is not even parsed. An empty visit
  // only reads the listing to its end.
  using RowVisitor = std::function<void(const StatView&)>;
  StatsResult collectStats(const RowVisitor& visit, const RowPick* pick = nullptr);

  const BaseMetrics& baseMetrics() const { return *base_; }
  const std::string& sockPath() const { return sockPath_; }
  DiagnosticsSink& logger() const { return logger_; }
  void Describe(std::vector<prom::DescPtr>& out) const { out.push_back(base_->desc); }

 private:
  StatsResult Query(const RowVisitor& visit, const RowPick* pick) VANTOREL_REQUIRES(mutex_);

  const std::shared_ptr<const BaseMetrics> base_;
  util::Mutex mutex_;  // one query of this core at a time
  DiagnosticsSink& logger_;
  const std::string sockPath_;
};

// The exact request: a bare "STATS" makes newer syslog-ng abort, while every
// version answers "STATS CSV" with the same listing.
inline constexpr std::string_view kStatsRequest = "STATS CSV\n";

}  // namespace vantorel::collector
