// Matching the command line's tokens to the options and applying their
// values; the tokens come from the tokenizer.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/integer.hpp"
#include "cli/options.hpp"
#include "cli/table.hpp"
#include "cli/tokenizer.hpp"
#include "cli/usage.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/revision.hpp"
#include "util/version.hpp"

namespace vantorel::cli {

namespace {

// Ends the parse with status 1 and the message on standard error.
Outcome Failure(std::string_view prog, std::string_view message) {
  Outcome o;
  o.ends = true;
  o.status = 1;
  o.err = fmt::format("{}: error: {}, try --help\n", prog, message);
  return o;
}

Outcome Output(int status, std::string out, std::string err = {}) {
  Outcome o;
  o.ends = true;
  o.status = status;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// "vantorel, version 1.0.0 (revision 0123456789ab, built 2026-12-18T04:31:28Z
// with g++ 12.2.0)": the commit and its date, never the time of the build,
// so builds stay reproducible.
std::string VersionText(std::string_view prog) {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested for first.
  constexpr std::string_view kCompiler = "clang++";
  const int major = __clang_major__, minor = __clang_minor__, patch = __clang_patchlevel__;
#else
  constexpr std::string_view kCompiler = "g++";
  const int major = __GNUC__, minor = __GNUC_MINOR__, patch = __GNUC_PATCHLEVEL__;
#endif
  return fmt::format("{}, version {} (revision {}, built {} with {} {}.{}.{})\n", prog,
                     VANTOREL_VERSION, VANTOREL_REVISION, VANTOREL_BUILD_DATE, kCompiler, major,
                     minor, patch);
}

// Produces the output of a hidden option. The completion request is whatever the switch does not
// name, so a new hidden option needs its own case or it would print completions.
Outcome RunHidden(OptionId id, const std::vector<std::string>& args, std::string_view prog,
                  int64_t width) {
  switch (id) {
    case OptionId::HelpLong:
      return Output(0, HelpText(prog, width));
    case OptionId::HelpMan:
      return Output(0, ManPage(prog));
    case OptionId::CompletionScriptBash:
      return Output(0, BashCompletionScript(prog));
    case OptionId::CompletionScriptZsh:
      return Output(0, ZshCompletionScript(prog));
    default:
      break;
  }
  // The words to complete are the other arguments as given.
  std::vector<std::string> words = args;
  // Drops the first occurrence only: "--completion-bash --co" leaves "--co" to complete.
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (*it == "--completion-bash") {
      words.erase(it);
      break;
    }
  }
  std::string out;
  for (const auto& c : Completions(words)) out += c + "\n";
  return Output(0, std::move(out));
}

struct Given {
  // Points into the static option table, so it stays valid for the whole parse.
  const OptionSpec* option;
  std::string value;  // as written; empty for switches
  bool on;            // switches: the form used
};

// Stores one matched option in its field and returns the message when its value does not convert.
// Options without a field, such as a negated "--no-version", fall to the default and change
// nothing.
std::optional<std::string> Apply(Options& o, const Given& g) {
  switch (g.option->id) {
    case OptionId::Help:
      o.help = g.on;
      break;
    case OptionId::ScrapeUri:
      o.scrapeUri = g.value;
      break;
    case OptionId::Insecure:
      o.insecure = g.on;
      break;
    case OptionId::SocketPath:
      o.socketPath = g.value;
      break;
    case OptionId::Config:
      o.config = g.value;
      break;
    case OptionId::RateLimitInterval: {
      auto d = util::ParseDuration(g.value);
      if (!d) return d.error().message;
      o.rateLimitInterval = *d;
      break;
    }
    case OptionId::RateLimitSize: {
      auto n = ParseInteger(g.value);
      if (!n) return n.error().message;
      o.rateLimitSize = *n;
      break;
    }
    case OptionId::UseRatelimit:
      o.useRatelimit = g.on;
      break;
    case OptionId::WebConfigFile:
      o.webConfigFile = g.value;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: the loop matches every token to an option, and only then are the values
// converted. So "--rate_limit_size=x --bogus" reports the unknown flag, not the bad number, and
// --help wins over a bad value.
Outcome ParseArgs(const std::vector<std::string>& args, std::string_view prog, int64_t width) {
  Tokenizer tokens(args);
  std::vector<Given> given;
  // Indexed by OptionId, so the size must stay above the largest id.
  std::array<bool, 32> seen{};
  bool help = false;

  for (;;) {
    Token tok = tokens.Next();
    if (tok.type == TokenType::End) break;
    if (tok.type == TokenType::Error) return Failure(prog, tok.value);
    if (tok.type == TokenType::Arg) return Failure(prog, "unexpected " + tok.value);

    const OptionSpec* opt = nullptr;
    bool invert = false;
    if (tok.type == TokenType::Long) {
      // The full name is tried first; only when it is unknown does "no-" count as a negation, and
      // then only for switches: "--no-insecure" is accepted, "--no-config" is unknown.
      opt = FindLong(tok.value);
      if (opt == nullptr && tok.value.starts_with("no-")) {
        opt = FindLong(std::string_view(tok.value).substr(3));
        invert = true;
      }
      if (opt == nullptr || (invert && opt->kind != Kind::Switch)) {
        return Failure(prog, fmt::format("unknown long flag '{}'", tok.Text()));
      }
    } else {
      opt = FindShort(tok.value);
      if (opt == nullptr) return Failure(prog, fmt::format("unknown short flag '{}'", tok.Text()));
    }

    Given g{opt, "", !invert};
    if (opt->kind != Kind::Switch) {
      // Looks without consuming, which may expand an "@" file, whose first line can then be the
      // value. "--config --insecure" fails here because the next token is an option, while
      // "--config=--insecure" arrives as an argument and passes. A switch never looks, so the "x"
      // of "--insecure=x" comes up as an unexpected argument.
      const Token& next = tokens.Peek();
      // A broken "@" file in value position is reported as itself.
      if (next.type == TokenType::Error) return Failure(prog, next.value);
      if (next.type != TokenType::Arg) {
        return Failure(prog, fmt::format("expected argument for flag '{}'", tok.Text()));
      }
      // Next removes the token that the reference above points to, so next must not be used after
      // this.
      g.value = tokens.Next().value;
    }
    // Short, long and negated forms share one id, so "-h --no-help" is a repeat too.
    auto& once = seen[static_cast<size_t>(opt->id)];
    if (once) return Failure(prog, fmt::format("flag '{}' cannot be repeated", opt->name));
    once = true;

    // Later arguments are not looked at, so an unfinished word after --completion-bash cannot fail
    // the parse. The negated form carries on and has no effect.
    if (opt->hidden && g.on) return RunHidden(opt->id, args, prog, width);
    // Acts as soon as it is matched, as the hidden options do: packaging
    // scripts run it first and expect nothing else to get in its way.
    if (opt->id == OptionId::Version && g.on) return Output(0, VersionText(prog));
    // Only noted here: the rest of the line must still match, so "--help --bogus" is an error.
    if (opt->id == OptionId::Help) help = g.on;
    given.push_back(std::move(g));
  }

  // Help goes to standard error, with status 0.
  if (help) return Output(0, "", HelpText(prog, width));

  Outcome o;
  // In command-line order, so the first bad value is the one reported.
  for (const auto& g : given) {
    if (auto err = Apply(o.values, g)) return Failure(prog, *err);
  }
  return o;
}

}  // namespace vantorel::cli
