// The built-in defaults, written once: the option table, the configuration
// record, its logged text, the help and the package all take them from here.
// Macros only where a default is spliced into a longer literal at compile
// time (help texts, the default configuration text).
#pragma once

#include <cstdint>
#include <string_view>

#define VANTOREL_DEFAULT_SOCKET_PATH "/var/lib/syslog-ng/syslog-ng.ctl"
#define VANTOREL_DEFAULT_CONFIG_PATH "/etc/orvik-exporter/vantorel.yaml"
#define VANTOREL_DEFAULT_ADDRESS "0.0.0.0"
#define VANTOREL_DEFAULT_PORT 9068
#define VANTOREL_DEFAULT_METRICS_PATH "/metrics"
#define VANTOREL_DEFAULT_LOG_LEVEL "debug"
#define VANTOREL_DEFAULT_LOG_PATH "/var/log/orvik-exporter/vantorel.log"
#define VANTOREL_STRINGIFY_RAW(x) #x
#define VANTOREL_STRINGIFY(x) VANTOREL_STRINGIFY_RAW(x)

namespace vantorel::util::defaults {

inline constexpr std::string_view kSocketPath = VANTOREL_DEFAULT_SOCKET_PATH;
inline constexpr std::string_view kConfigPath = VANTOREL_DEFAULT_CONFIG_PATH;
// Tried after the configuration path and the default one, in the working folder.
inline constexpr std::string_view kLocalConfigPath = "./vantorel.yaml";
inline constexpr std::string_view kAddress = VANTOREL_DEFAULT_ADDRESS;
inline constexpr int64_t kPort = VANTOREL_DEFAULT_PORT;
inline constexpr std::string_view kMetricsPath = VANTOREL_DEFAULT_METRICS_PATH;
inline constexpr std::string_view kLogLevel = VANTOREL_DEFAULT_LOG_LEVEL;
inline constexpr std::string_view kLogPath = VANTOREL_DEFAULT_LOG_PATH;
inline constexpr std::string_view kLogMaxSize = "10MB";
inline constexpr int64_t kLogMaxAgeNs = int64_t{168} * 3600 * 1'000'000'000;  // 168h

}  // namespace vantorel::util::defaults
