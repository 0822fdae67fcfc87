// Process entry: the process-wide settings (signals, descriptor limit,
// allocator), the command line, the metric families, the start facts, then
// the run, whose outcome becomes the exit status.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/metrics_handler.hpp"
#include "app/scrape_memory.hpp"
#include "app/server.hpp"
#include "cli/options.hpp"
#include "collector/registry.hpp"
#include "collector/syslog_ng.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"

namespace {

void RaiseDescriptorLimit() {
  // Idle connections must not starve the listener of descriptors.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Ends without joining background threads or running static destructors
// while a thread may still log.
[[noreturn]] void Finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel;
  // A client or syslog-ng going away mid-write must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  app::SetUpAllocator();

  cli::Parse(argc, argv);
  auto exporters = std::make_shared<collector::ExporterRegistry>();
  collector::RegisterSyslogNGMetrics(*exporters, cli::Values().socketPath);
  log::SetLevel(log::Level::Debug);

  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) {
    log::Info("Current working directory: {}", buf);
  } else {
    log::Warn("Failed to get current working directory: {}", SysError("getwd", "", errno));
  }
  const std::string defaultPath(config::defaults::kConfigPath);
  struct stat st;
  if (::stat(defaultPath.c_str(), &st) == 0) {
    log::Info("Default config file exists at: {}", defaultPath);
  } else {
    log::Warn("Default config file not found at: {}", defaultPath);
  }
  log::Info("Using config file (from command line): {}", cli::Values().config);

  auto result = app::Run(std::string(app::kName), std::string(app::kVersion), cli::Values(),
                         std::move(exporters));
  if (!result) {
    const std::string line = result.error().message + "\n";
    std::fflush(stdout);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    Finish(1);
  }
  Finish(0);
}
