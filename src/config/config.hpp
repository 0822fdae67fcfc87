// The configuration record, its defaults and the smaller settings record.
// Both are written only by the start-up thread before the listener starts
// and only read afterwards, without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/orvik-exporter/vantorel.yaml";
inline constexpr std::string_view kLocalConfigPath = "./vantorel.yaml";
inline constexpr std::string_view kDefaultSocketPath = "/var/lib/syslog-ng/syslog-ng.ctl";

// The "log" sub-record (its type is named logger.Config in decoding errors).
struct LoggerConfig {
  std::string level = "debug";                                   // "level"
  std::string logPath = "/var/log/orvik-exporter/vantorel.log";  // "log_path"
  std::string maxSize = "10MB";                                  // "max_size"
  int64_t maxAge = int64_t{168} * 3600 * 1'000'000'000;          // "max_age", nanoseconds
};

// The "socket" sub-record (exporter.SocketConfig).
struct SocketConfig {
  std::string path{kDefaultSocketPath};  // "path"
};

// The configuration record (exporter.Config); also the schema of the file.
struct Config {
  LoggerConfig logging;                  // "log"
  std::string address = "0.0.0.0";       // "address"
  int64_t port = 9068;                   // "port"
  std::string metricsPath = "/metrics";  // "metricsPath"
  SocketConfig socket;                   // "socket"
};

// The settings record (config.Settings): starts empty.
struct Settings {
  std::string scrapeUri;   // "scrape_uri"
  bool insecure = false;   // "insecure"
  std::string socketPath;  // "socket.path"
};

// The constant default record.
const Config& DefaultConfig();

// Only logged when no configuration file is found; nothing decodes it.
inline constexpr std::string_view kDefaultConfigText =
    "address: \"0.0.0.0\"\n"
    "port: 9068\n"
    "metricsPath: \"/metrics\"\n"
    "socket:\n"
    "  path: \"/var/lib/syslog-ng/syslog-ng.ctl\"\n"
    "log:\n"
    "  level: \"debug\"\n"
    "  log_path: \"/var/log/orvik-exporter/vantorel.log\"\n";

}  // namespace vantorel::config
