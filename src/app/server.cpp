// The process lifecycle in one file: set-up (configuration, log, web
// configuration, routes, listener), serving, the signal watcher and the
// graceful stop. Each step is short; they share the Server record and the
// order they run in, which reads best in one place.
#include "app/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include "app/endpoints.hpp"
#include "app/metrics_handler.hpp"
#include "app/ratelimit_check.hpp"
#include "app/web_access.hpp"
#include "cli/options.hpp"
#include "config/load.hpp"
#include "log/logger.hpp"
#include "log/rotator.hpp"
#include "ratelimit/ratelimit.hpp"
#include "util/bytesize.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace vantorel::app {

namespace {

// Standard output lines are written whole and flushed at once: callers wait
// on them.
void PrintStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// SIGINT and SIGTERM: held back while the server sets up, routed to the
// watcher once the start-up lines are written.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The routes every server has. Their handlers, the paths the metrics path
// may not take and the landing page's links (in this order) all come from
// this one list, so a new route cannot be served yet missing from the
// other two.
struct Route {
  std::string_view path;      // empty: the metrics path, which the configuration sets
  std::string_view linkText;  // the landing page's link to it; empty: none
  // Only the landing page can fail, and it logs why.
  Result<http::Handler> (*make)(const Server& server, const std::vector<LandingPageLinks>& links);
};

const Route kRoutes[] = {
    {"", "Metrics",
     [](const Server& s, const std::vector<LandingPageLinks>&) -> Result<http::Handler> {
       return NewMetricsHandler(s.promReg);
     }},
    {"/healthz", "Health Check",
     [](const Server& s, const std::vector<LandingPageLinks>&) -> Result<http::Handler> {
       return HealthzHandler(s.name);
     }},
    {"/", "",
     [](const Server& s, const std::vector<LandingPageLinks>& links) -> Result<http::Handler> {
       auto landing = NewLandingPage("", s.name, links, s.version);
       if (!landing) log::Error("Failed to create landing page: {}", landing.error().message);
       return landing;
     }},
    {"/favicon.ico", "",
     [](const Server&, const std::vector<LandingPageLinks>&) -> Result<http::Handler> {
       return FaviconHandler();
     }},
};

std::string_view RoutePath(const Route& route, std::string_view metricsPath) {
  return route.path.empty() ? metricsPath : route.path;
}

}  // namespace

void ExitEvent::Close() {
  util::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

void ExitEvent::Wait() {
  util::MutexLock lock(mu_);
  while (!closed_) cv_.Wait(mu_);
}

Result<void> ValidateMetricsPath(const std::string& path) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid metrics path {}: {}", util::Quote(path), why));
  };
  if (path.empty()) return bad("must not be empty");
  if (path[0] != '/') return bad("must start with \"/\"");
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '{' || c == '}' || c == '?' || c == '#') {
      return bad("must not contain blanks, control characters, braces, \"?\" or \"#\"");
    }
  }
  for (const Route& route : kRoutes) {
    if (route.path == path) return bad("is taken by another endpoint");
  }
  return {};
}

void Server::loadConfig() { config::LoadConfig(options.config, commonConfig); }

Result<void> Server::setupLog() {
  const auto& logging = commonConfig.logging;
  auto size = util::ParseByteSize(logging.maxSize);
  if (!size) {
    log::Error("Parsing log size failed: {}", size.error().message);
    return std::unexpected(size.error());
  }
  // Sizes past the signed range cannot be compared with a file size anyway.
  const int64_t limit = *size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max()
                            : static_cast<int64_t>(*size);
  auto rotator = log::NewFileRotator(logging.logPath, limit, logging.maxAge);
  log::Init(std::move(rotator), logging.level);
  return {};
}

void Server::ServeHTTP(const http::Request& req, http::Reply reply) const {
  if (web) {
    // The request outlives the call: the connection keeps it until the
    // reply, which `next` holds, has been answered.
    web->Serve(req, std::move(reply),
               [this, &req](http::Reply next) { ServeChecked(req, std::move(next)); });
    return;
  }
  ServeChecked(req, std::move(reply));
}

void Server::ServeChecked(const http::Request& req, http::Reply reply) const {
  for (const auto& check : checks) {
    Request r;
    r.request = &req;
    r.responseWriter = &reply;
    check(r);
    if (r.answered) return;
  }
  router_->Serve(req, std::move(reply));
}

Result<void> Server::setupHttpServer() {
  // Whoever waits for the start-up line may signal at once: hold SIGINT and
  // SIGTERM back from here (threads started from now on inherit that) until the watcher routes
  // them, so such a signal stops the server gracefully instead of killing it half set up.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (auto r = collector::RegisterPrometheus(*promReg, exporters); !r) return r;
  router_ = std::make_shared<http::Router>();
  const std::string& metricsPath = commonConfig.metricsPath;
  if (auto r = ValidateMetricsPath(metricsPath); !r) return r;
  const cli::Options& opts = options;
  if (opts.useRatelimit) {
    std::shared_ptr<ratelimit::RateLimiter> limiter;
    auto made = ratelimit::NewRateLimiter(opts.rateLimitInterval, opts.rateLimitSize);
    if (!made) {
      log::Error("ratelimit middleware init error: {}", made.error().message);
    } else {
      limiter = *made;
    }
    checks.push_back(Ratelimit(limiter));
  }
  if (auto r = SetupWebAccess(); !r) return r;
  const std::string address = fmt::format("{}:{}", commonConfig.address, commonConfig.port);
  const bool tls = web && web->TlsEnabled();
  PrintStdout(fmt::format("Listening and serving {} on [{}://{}]\n", name, tls ? "https" : "http",
                          address));
  auto srv = std::make_unique<http::Server>(
      address,
      [this](const http::Request& req, http::Reply reply) { ServeHTTP(req, std::move(reply)); });
  srv->SetErrorLog([](const std::string& message) { log::Error("{}", message); });
  srv->SetWarningLog([](const std::string& message) { log::Warn("{}", message); });
  if (tls) srv->SetTls(web->Tls());
  std::vector<LandingPageLinks> links;
  for (const Route& route : kRoutes) {
    if (!route.linkText.empty()) {
      links.push_back({std::string(RoutePath(route, metricsPath)), std::string(route.linkText)});
    }
  }
  for (const Route& route : kRoutes) {
    auto handler = route.make(*this, links);
    if (!handler) return std::unexpected(handler.error());
    router_->Handle(std::string(RoutePath(route, metricsPath)), std::move(*handler));
  }
  server = std::move(srv);
  log::Info("Server is running on {}", address);
  return {};
}

// Only with --web.config.file: a file that cannot be used stops the start-up
// before anything listens, so the exporter never serves less protected
// than its operator asked.
Result<void> Server::SetupWebAccess() {
  const std::string& path = options.webConfigFile;
  if (path.empty()) return {};
  auto loaded = WebAccess::Load(path);
  if (!loaded) {
    // The process entry writes the returned text to standard error.
    Error err{
        fmt::format("Failed to load web configuration file {}: {}", path, loaded.error().message)};
    log::Error("{}", err.message);
    return std::unexpected(std::move(err));
  }
  web = std::move(*loaded);
  if (web->TlsEnabled()) {
    log::Info("TLS is enabled.");
    if (web->Http2()) log::Info("HTTP/2 is not served; TLS connections speak HTTP/1.1");
  } else {
    log::Info("TLS is disabled.");
    if (web->HasUsers()) {
      log::Warn("Basic authentication without TLS: passwords cross the network in clear text");
    }
  }
  return {};
}

Result<void> Server::SetUp() {
  loadConfig();
  const cli::Options& opts = options;
  if (!opts.socketPath.empty()) {
    log::Info("Using socket path from command line: {}", opts.socketPath);
    commonConfig.socket.path = opts.socketPath;
  }
  if (auto r = setupLog(); !r) {
    log::Error("SetUp error: {}", r.error().message);
    return r;
  }
  if (auto r = setupHttpServer(); !r) {
    log::Error("SetUp error: {}", r.error().message);
    return r;
  }
  if (auto r = config::Unpack(options.config, exporterConfig); !r) {
    // One message, "Failed to unpack config: " glued to the failure, as log
    // searches know it.
    log::Error("Failed to unpack config: {}", r.error().message);
    log::Info("Use default config");
  }
  log::Info("Using command-line parameters to override configuration parameters");
  exporterConfig.scrapeUri = opts.scrapeUri;
  return {};
}

Result<void> Server::Run() {
  auto r = HandleSignals([this] { Exit(); });
  if (r) {
    // "sucessfully" and "Runing  " (two blanks) as users' log searches know them.
    log::Info("{} sucessfully setup. SetUp running.", name);
    log::Info("Runing  {}", name);
    // Signals held back since the start-up line arrive now, at the handler:
    // only after the lines above, so a stop never overtakes them.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    r = server->ListenAndServe();
  }
  if (!r) {
    // The line feed inside the message is part of it: log searches expect it.
    log::Error("ListenAndServe Error: {}\n", r.error().message);
    return r;
  }
  return {};
}

void Server::Stop() {
  log::Info("Stopping Server");
  log::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto r = server->Shutdown(deadline);
  if (!r) {
    if (r.error().code == ErrorCode::DeadlineExceeded) {
      log::Warn("Server shutdown timed out");
    } else {
      log::Error("Server Shutdown Error: {}", r.error().message);
    }
  } else {
    log::Info("Server gracefully stopped");
  }
}

void Server::Exit() {
  std::call_once(callback, [this] { exitSignal->Close(); });
}

namespace {

int gSignalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  // Later signals are ignored: the stop is under way.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
}

}  // namespace

Result<void> HandleSignals(std::function<void()> callback) {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    return Fail(SysError("signal watcher", "pipe", errno));
  }
  // The watcher runs before the signals are routed to it: a signal never
  // lands in a pipe nobody reads.
  try {
    std::thread([cb = std::move(callback)] {
      unsigned char b = 0;
      for (;;) {
        const ssize_t n = ::read(gSignalPipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      log::Info("service received signal: {}", b == SIGINT ? "interrupt" : "terminated");
      cb();  // once: this thread ends after the first signal
    }).detach();
  } catch (const std::system_error& e) {
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    return Fail(SysError("signal watcher", "thread", e.code().value()));
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return {};
}

Result<void> Run(std::string name, std::string version, cli::Options options,
                 std::shared_ptr<collector::ExporterRegistry> exporters) {
  log::InitDefaultLog();
  std::string& configPath = options.config;
  if (util::Exists(configPath)) {
    log::Info("Using config file: {}", configPath);
  } else {
    log::Warn("Config file {} not found", configPath);
    if (util::Exists(std::string(config::defaults::kConfigPath))) {
      log::Info("Using default config file: {}", config::defaults::kConfigPath);
      configPath = std::string(config::defaults::kConfigPath);
    } else if (util::Exists(std::string(config::defaults::kLocalConfigPath))) {
      log::Info("Using local config file: {}", config::defaults::kLocalConfigPath);
      configPath = std::string(config::defaults::kLocalConfigPath);
    } else {
      log::Warn("No config file found, using default settings");
      log::Debug("Using built-in default config:\n{}", config::kDefaultConfigText);
    }
  }
  if (version.empty()) version = std::string(kVersion);
  // Lives until the process ends: request handlers and background threads
  // hold references to it.
  auto* s = new Server;
  s->name = std::move(name);
  s->version = std::move(version);
  s->commonConfig = config::DefaultConfig();
  s->promReg = std::make_shared<prom::Registry>();
  s->exporters = std::move(exporters);
  s->exitSignal = std::make_shared<ExitEvent>();
  s->options = std::move(options);
  // The line feed inside the message is part of it, as users know the line.
  log::Info("{} version: {}\n", s->name, s->version);
  if (auto r = s->SetUp(); !r) {
    log::Error("SetUp error: {}", r.error().message);
    return r;
  }
  auto serveTask = [s](Result<void> r) {
    if (!r) {
      log::Error("Run error: {}", r.error().message);
      s->error = r.error();
    }
    s->Exit();
  };
  try {
    std::thread([s, serveTask] { serveTask(s->Run()); }).detach();
  } catch (const std::system_error& e) {
    // No serve task: the listener failed before it could start.
    const Error err{SysError("listen tcp", s->server->Address(), e.code().value())};
    log::Error("ListenAndServe Error: {}\n", err.message);
    serveTask(std::unexpected(err));
  }
  s->exitSignal->Wait();
  s->Stop();
  log::Info("Exit exporter server completed");
  if (s->error) return std::unexpected(*s->error);
  return {};
}

}  // namespace vantorel::app
