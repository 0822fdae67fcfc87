// The process-wide option values. The parse writes them once, first thing
// in the process entry; afterwards they are only read, except the
// configuration path, which the start-up may overwrite while locating the
// file (still on the start-up thread).
#pragma once

#include <cstdint>
#include <string>

namespace vantorel::cli {

struct Options {
  bool help = false;
  std::string scrapeUri;                                   // --scrape_uri, -s
  bool insecure = false;                                   // --insecure
  std::string socketPath = "/var/lib/syslog-ng/syslog-ng.ctl";  // --socket.path
  std::string config = "/etc/orvik-exporter/vantorel.yaml";     // --config, -c
  int64_t rateLimitInterval = 1'000'000'000;               // --rate_limit_interval, ns
  int64_t rateLimitSize = 100;                             // --rate_limit_size
  bool useRatelimit = false;                               // --use_ratelimit
};

// The one process-wide record of option values.
Options& Values();

// Parses argv (argument zero included) into Values(). Returns only on
// success: help and the hidden options end the process with status 0, a
// failure prints "<prog>: error: <message>, try --help" and ends it with 1.
void Parse(int argc, char** argv);

}  // namespace vantorel::cli
