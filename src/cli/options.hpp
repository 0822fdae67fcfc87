// The process-wide option values. The parse writes them once, first thing
// in the process entry; afterwards they are only read, except the
// configuration path, which the start-up may overwrite while locating the
// file (still on the start-up thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/defaults.hpp"

namespace vantorel::cli {

struct Options {
  bool help = false;
  std::string scrapeUri;                                // --scrape_uri, -s
  bool insecure = false;                                // --insecure
  std::string socketPath{util::defaults::kSocketPath};  // --socket.path
  std::string config{util::defaults::kConfigPath};      // --config, -c
  int64_t rateLimitInterval = 1'000'000'000;            // --rate_limit_interval, ns
  int64_t rateLimitSize = 100;                          // --rate_limit_size
  bool useRatelimit = false;                            // --use_ratelimit
  std::string webConfigFile;                            // --web.config.file; empty: plain HTTP
};

// The one process-wide record of option values.
Options& Values();

// Parses argv (argument zero included) into Values(). Returns only on
// success: help and the hidden options end the process with status 0, a
// failure prints "<prog>: error: <message>, try --help" and ends it with 1.
// After a successful parse the scrape URI is checked (an invalid one is
// logged and dropped) and a set --insecure is logged, both at warning.
void Parse(int argc, char** argv);

// What reading one command line comes to, without touching the process:
// either the values, or an ending with its status and the texts for
// standard output and standard error. Reads "@" files; nothing else.
struct Outcome {
  bool ends = false;
  int status = 0;
  std::string out;
  std::string err;
  Options values;
};
Outcome ParseArgs(const std::vector<std::string>& args, std::string_view prog, int64_t width);

// The last path element of argument zero.
std::string ProgramName(std::string_view argv0);

// Width for the help layout: COLUMNS when it holds an integer, else the
// terminal width of standard error, else 80.
int64_t OutputWidth();

// The checks applied after a successful parse (see Parse); logs through
// the process logger and may clear values.scrapeUri.
void CheckValues(Options& values);

}  // namespace vantorel::cli
