// Servers behind a web configuration file, and the clients a user would
// point at them: vantorel on 127.0.0.1 with its log in a temporary folder,
// Debian's node_exporter (an exporter-toolkit server) as the reference,
// curl and openssl s_client. Every wait gives up after 20 s.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {

constexpr std::chrono::seconds kWait{20};

// Until something accepts on the port (true) or the process has exited or
// 20 s passed (false).
inline bool WaitListening(Process& p, int port) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (p.Wait(std::chrono::milliseconds(0)) != -1) return false;
    if (const int fd = Connect(port, 1); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline bool NothingListens(int port) {
  const int fd = Connect(port, 1);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// vantorel with a web configuration file, no syslog-ng behind it (scrapes
// answer 200 with syslog_ng_up 0). Started without waiting: some web
// configurations must fail the start.
class Vantorel : public RunningExporter {
 public:
  explicit Vantorel(const std::string& webConfig)
      : RunningExporter({.args = {"--web.config.file", webConfig},
                         .logLevel = "info",
                         .wait = WaitFor::kNothing,
                         .timeout = kWait}) {}
  bool WaitListening() { return WaitServing(); }
  int WaitExit() { return process().Wait(kWait); }
};

// Debian's node_exporter 1.5.0 (exporter toolkit 0.8.2), collectors off.
class Reference {
 public:
  explicit Reference(const std::string& webConfig) : port_(FreePort()) {
    process_ = std::make_unique<Process>(std::vector<std::string>{
        "prometheus-node-exporter", fmt::format("--web.listen-address=127.0.0.1:{}", port_),
        "--web.config.file=" + webConfig, "--collector.disable-defaults", "--log.level=warn"});
  }
  bool WaitListening() { return testing::WaitListening(*process_, port_); }
  int port() const { return port_; }
  Process& process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

inline bool ReferenceInstalled() {
  return Run({"prometheus-node-exporter", "--version"}).status == 0;
}

// What curl got: its exit status and the parsed answer (status 0 when none).
struct CurlAnswer {
  int exit = -1;
  HttpResponse http;
  std::string err;
  // "200", "401", ... or "refused" when no HTTP answer came (handshake
  // failed or the connection was closed).
  std::string Outcome() const {
    return http.status ? std::to_string(http.status) : fmt::format("refused(curl {})", exit);
  }
};

inline HttpResponse ParseCurlOutput(const std::string& out) {
  HttpResponse r;
  const size_t headEnd = out.find("\r\n\r\n");
  if (!out.starts_with("HTTP/") || headEnd == std::string::npos) return r;
  const std::string head = out.substr(0, headEnd);
  r.body = out.substr(headEnd + 4);
  size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  const size_t sp = r.statusLine.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(r.statusLine.c_str() + sp + 1);
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    r.headers.emplace_back(line.substr(0, colon), line.substr(v));
  }
  return r;
}

// curl over HTTP/1.1 to 127.0.0.1:port, with the given extra arguments
// (--cacert, -u, -H, --cert ...).
inline CurlAnswer Curl(const std::string& url, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--http1.1", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  const RunResult r = Run(argv, {}, kWait);
  return {r.status, ParseCurlOutput(r.out), r.err};
}

inline std::string HttpsUrl(int port, const std::string& path) {
  return fmt::format("https://127.0.0.1:{}{}", port, path);
}
inline std::string HttpUrl(int port, const std::string& path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

// openssl s_client with standard input empty: the handshake, then a close.
struct Handshake {
  bool ok = false;
  std::string out;
  // The output's line that starts with `prefix` ("New, ", "ALPN"), or "".
  std::string Line(const std::string& prefix) const {
    size_t b = out.starts_with(prefix) ? 0 : out.find("\n" + prefix);
    if (b == std::string::npos) return "";
    if (out[b] == '\n') ++b;
    return out.substr(b, out.find('\n', b) - b);
  }
};

inline Handshake SClient(int port, const std::string& caFile, std::vector<std::string> args) {
  std::vector<std::string> argv = {"openssl",
                                   "s_client",
                                   "-connect",
                                   fmt::format("127.0.0.1:{}", port),
                                   "-CAfile",
                                   caFile,
                                   "-verify_return_error"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = Run(argv, {}, kWait);
  return {r.status == 0, r.out + r.err};
}

}  // namespace vantorel::testing
