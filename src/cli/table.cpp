/*
 * Keeps every option in one compile-time array and looks it up by a linear scan, by exact long
 * name or by short letter. The parser and the tokenizer share these entries, and the pointers
 * handed out stay valid for the whole run.
 */
#include "cli/table.hpp"

#include <array>

#include "util/defaults.hpp"

namespace vantorel::cli {

namespace {

// The default texts here are not applied by the parser, which starts from the initial values in
// Options. A changed default must be changed in both places: "1s" here matches 1'000'000'000 ns
// there, and "100" matches rateLimitSize.
constexpr std::array kTable{
    OptionSpec{OptionId::Help, "help", 'h', Kind::Switch, "",
               "Show context-sensitive help (also try --help-long and --help-man).", false},
    OptionSpec{OptionId::ScrapeUri, "scrape_uri", 's', Kind::Text, "", "Scrape URI", false},
    OptionSpec{OptionId::Insecure, "insecure", 0, Kind::Switch, "",
               "Ignore server certificate if using https, Default: false.", false},
    OptionSpec{OptionId::SocketPath, "socket.path", 0, Kind::Text, util::defaults::kSocketPath,
               "Path to syslog-ng control socket, Default: " VANTOREL_DEFAULT_SOCKET_PATH, false,
               true},
    OptionSpec{OptionId::Config, "config", 'c', Kind::Text, util::defaults::kConfigPath,
               "Configuration file", false, true},
    OptionSpec{OptionId::RateLimitInterval, "rate_limit_interval", 0, Kind::Duration, "1s",
               "rate limit interval", false},
    OptionSpec{OptionId::RateLimitSize, "rate_limit_size", 0, Kind::Integer, "100",
               "rate limit size", false},
    OptionSpec{OptionId::UseRatelimit, "use_ratelimit", 0, Kind::Switch, "", "use rate limit",
               false},
    OptionSpec{OptionId::WebConfigFile, "web.config.file", 0, Kind::Text, "",
               "Path to configuration file that can enable TLS or authentication.", false, true,
               true},
    OptionSpec{OptionId::Version, "version", 0, Kind::Switch, "", "Show application version.",
               false},
    OptionSpec{OptionId::HelpLong, "help-long", 0, Kind::Switch, "", "Generate long help.", true},
    OptionSpec{OptionId::HelpMan, "help-man", 0, Kind::Switch, "", "Generate a man page.", true},
    OptionSpec{OptionId::CompletionBash, "completion-bash", 0, Kind::Switch, "",
               "Output possible completions for the given args.", true},
    OptionSpec{OptionId::CompletionScriptBash, "completion-script-bash", 0, Kind::Switch, "",
               "Generate completion script for bash.", true},
    OptionSpec{OptionId::CompletionScriptZsh, "completion-script-zsh", 0, Kind::Switch, "",
               "Generate completion script for ZSH.", true},
};

}  // namespace

std::span<const OptionSpec> Table() { return kTable; }

// Returns null for an unknown name. Abbreviations do not match, and the "no-" prefix is left to
// the caller.
const OptionSpec* FindLong(std::string_view name) {
  for (const auto& o : kTable) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Takes the bytes of one character. The empty name of a lone "-" and characters longer than one
// byte match nothing.
const OptionSpec* FindShort(std::string_view name) {
  if (name.size() != 1) return nullptr;
  for (const auto& o : kTable) {
    // Without the zero test, a NUL byte from an arguments file would match the first option that
    // has no short name.
    if (o.shortName != 0 && o.shortName == name[0]) return &o;
  }
  return nullptr;
}

}  // namespace vantorel::cli
