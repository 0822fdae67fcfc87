// The configuration record, its defaults and the smaller settings record.
// Both are written only by the start-up thread before the listener starts
// and only read afterwards, without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/defaults.hpp"

namespace vantorel::config {

namespace defaults = util::defaults;

// The "log" sub-record (its type is named logger.Config in decoding errors).
struct LoggerConfig {
  std::string level{defaults::kLogLevel};      // "level"
  std::string logPath{defaults::kLogPath};     // "log_path"
  std::string maxSize{defaults::kLogMaxSize};  // "max_size"
  int64_t maxAge = defaults::kLogMaxAgeNs;     // "max_age", nanoseconds
};

// The "socket" sub-record (exporter.SocketConfig). Decoded and logged, but
// deliberately unused: the socket path comes from --socket.path.
struct SocketConfig {
  std::string path{defaults::kSocketPath};  // "path"
};

// The configuration record (exporter.Config); also the schema of the file.
struct Config {
  LoggerConfig logging;                             // "log"
  std::string address{defaults::kAddress};          // "address"
  int64_t port = defaults::kPort;                   // "port"
  std::string metricsPath{defaults::kMetricsPath};  // "metricsPath"
  SocketConfig socket;                              // "socket"
};

// The settings record (config.Settings): starts empty. Decoded from the
// same file but deliberately unused by the exporter (kept for its messages).
struct Settings {
  std::string scrapeUri;   // "scrape_uri"
  bool insecure = false;   // "insecure"
  std::string socketPath;  // "socket.path"
};

// The constant default record.
const Config& DefaultConfig();

// Only logged when no configuration file is found; nothing decodes it.
inline constexpr std::string_view kDefaultConfigText =
    "address: \"" VANTOREL_DEFAULT_ADDRESS "\"\n"
    "port: " VANTOREL_STRINGIFY(VANTOREL_DEFAULT_PORT) "\n"
    "metricsPath: \"" VANTOREL_DEFAULT_METRICS_PATH "\"\n"
    "socket:\n"
    "  path: \"" VANTOREL_DEFAULT_SOCKET_PATH "\"\n"
    "log:\n"
    "  level: \"" VANTOREL_DEFAULT_LOG_LEVEL "\"\n"
    "  log_path: \"" VANTOREL_DEFAULT_LOG_PATH "\"\n";

}  // namespace vantorel::config
