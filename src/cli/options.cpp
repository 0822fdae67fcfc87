/*
 * Holds the process-wide option record and the steps around parsing that touch the process:
 * environment, terminal, output and exit. Parse passes the arguments to ParseArgs, then either
 * prints the outcome and exits or stores the values and checks them.
 */
#include "cli/options.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "log/logger.hpp"
#include "util/fd.hpp"
#include "util/uri.hpp"

namespace vantorel::cli {

Options& Values() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static Options* values = new Options;
  return *values;
}

std::string ProgramName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  // "/usr/bin/tool/" gives "tool", an empty name "." and "///" is cut down to "/".
  if (argv0.empty()) return ".";
  if (argv0 == "/") return "/";
  const size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

int64_t OutputWidth() {
  if (const char* env = std::getenv("COLUMNS"); env != nullptr && *env != '\0') {
    std::string_view s(env);
    // from_chars does not accept a leading plus sign.
    if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
    int64_t cols = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), cols);
    // The whole text must be a number: "80x" falls through to the terminal width.
    if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return cols;
  }
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col == 0 ? 80 : ws.ws_col;
  return 80;
}

void CheckValues(Options& values) {
  if (!values.scrapeUri.empty()) {
    if (auto ok = util::ValidateURI(values.scrapeUri); !ok) {
      log::Warn("Invalid scrape uri: {}", ok.error().message);
      values.scrapeUri.clear();
      log::Warn("Use default scrape uri: {}", values.scrapeUri);
    }
  }
  if (values.insecure) {
    log::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
}

void Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string prog = ProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  Outcome outcome = ParseArgs(args, prog, OutputWidth());
  if (outcome.ends) {
    // The texts below bypass stdio and _Exit does not flush it, so buffered output has to go out
    // first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing is left to report a failed write to.
    (void)util::WriteAll(STDOUT_FILENO, outcome.out);
    (void)util::WriteAll(STDERR_FILENO, outcome.err);
    std::_Exit(outcome.status);
  }
  Values() = std::move(outcome.values);
  CheckValues(Values());
}

}  // namespace vantorel::cli
