// The server record and the process lifecycle: set-up, serving, the
// signal watcher and the graceful stop.
//
// Ownership: the entry Run owns the one Server for the life of the process;
// the serve task, the signal watcher and the request handlers hold
// references to it. It is filled completely on the start-up thread before
// the serve task starts; afterwards only `error` and the exit event change.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/request.hpp"
#include "cli/options.hpp"
#include "collector/registry.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "prom/registry.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/version.hpp"

namespace vantorel::app {

inline constexpr std::string_view kName = "vantorel";
inline constexpr std::string_view kVersion = VANTOREL_VERSION;

// A one-shot event without payload: closed once, waited on by the main thread.
class ExitEvent {
 public:
  void Close();
  void Wait();

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  bool closed_ VANTOREL_GUARDED_BY(mu_) = false;
};

class WebAccess;

struct Server {
  std::string name;
  std::string version;
  config::Config commonConfig;
  std::shared_ptr<prom::Registry> promReg;
  // The metric families, made and registered by the process entry;
  // setupHttpServer puts them into promReg.
  std::shared_ptr<collector::ExporterRegistry> exporters;
  // Request checks (the rate limit), run in order before the route table.
  std::vector<HandlerFunc> checks;
  std::shared_ptr<ExitEvent> exitSignal;
  std::optional<Error> error;  // written by the serve task before it calls Exit
  std::once_flag callback;
  config::Settings exporterConfig;
  std::unique_ptr<http::Server> server;
  // The web configuration file's TLS, limit, headers and users; null when
  // --web.config.file is not given (plain HTTP, no authentication).
  std::shared_ptr<WebAccess> web;
  // The parsed command line, given by the entry; its configuration path is
  // the located file once Run has looked for it.
  cli::Options options;

  Result<void> SetUp();
  Result<void> Run();
  void Stop();
  // Requests the stop; idempotent, any thread.
  void Exit();

  // Steps of SetUp, public for tests.
  void loadConfig();
  Result<void> setupLog();
  Result<void> setupHttpServer();
  // Applies the request checks, then the route table.
  void ServeHTTP(const http::Request& req, http::Reply reply) const;

 private:
  // The request checks and the route table, once the web configuration
  // file (if any) has let the request through.
  void ServeChecked(const http::Request& req, http::Reply reply) const;
  Result<void> SetupWebAccess();

  std::shared_ptr<http::Router> router_;
};

// Waits for the first SIGINT or SIGTERM on a thread of its own and runs the
// callback once; later signals are ignored. Signals before the call keep
// their default action; the caller unblocks SIGINT and SIGTERM once it is
// ready for them. Fails when the watcher's pipe or thread cannot be
// made; the signals are then left as they were.
Result<void> HandleSignals(std::function<void()> callback);

// Checks a metrics path: a plain absolute path not taken by another route.
Result<void> ValidateMetricsPath(const std::string& path);

// Start-up, serve and stop with the parsed command line and the exporter
// registry holding the metric families. Returns SetUp's failure or the
// listener's.
Result<void> Run(std::string name, std::string version, cli::Options options,
                 std::shared_ptr<collector::ExporterRegistry> exporters);

}  // namespace vantorel::app
