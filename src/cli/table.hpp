// The fixed option table: names, kinds, defaults and help texts in
// declaration order (also the order of the help output). Immutable; any
// thread may read it.
#pragma once

#include <span>
#include <string_view>

namespace vantorel::cli {

enum class Kind { Switch, Text, Duration, Integer };

enum class OptionId {
  Help,
  ScrapeUri,
  Insecure,
  SocketPath,
  Config,
  RateLimitInterval,
  RateLimitSize,
  UseRatelimit,
  WebConfigFile,
  Version,
  HelpLong,
  HelpMan,
  CompletionBash,
  CompletionScriptBash,
  CompletionScriptZsh,
};

struct OptionSpec {
  OptionId id;
  std::string_view name;  // long name, without dashes
  char shortName;         // 0 when there is none
  Kind kind;
  std::string_view deflt;  // default as written on a command line; empty for none
  std::string_view help;
  bool hidden;
  bool path = false;  // the value names a file: shells complete file names
  // An empty default shown as such (=""), not as a placeholder.
  bool emptyDefault = false;
};

std::span<const OptionSpec> Table();

const OptionSpec* FindLong(std::string_view name);
const OptionSpec* FindShort(std::string_view name);

}  // namespace vantorel::cli
