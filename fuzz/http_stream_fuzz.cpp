// The HTTP request reader over a real socket: an in-process server on
// 127.0.0.1 with an echo handler gets the fuzzed bytes in a few writes
// (request heads, bodies in every framing, pipelined requests; now and then
// a header field that brings the head near the 1 MiB limit). The server
// must answer with whole responses and close once the client has finished
// sending, and keep accepting connections afterwards.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.hpp"
#include "drain.hpp"
#include "http/server.hpp"

using namespace vantorel;
using namespace vantorel::http;

namespace {

void Echo(const Request& req, Reply reply) {
  // What the reader hands on is a request the rest of the program can rely on.
  FUZZ_CHECK(req.version == 10 || req.version == 11);
  FUZZ_CHECK(!req.target.empty() && req.target != "*");
  FUZZ_CHECK(req.version == 10 || req.headers.Contains("Host"));
  Response r;
  // "/status/NNN" asks for that status, the ones without a body included.
  const std::string_view path = req.rawPath;
  if (path.size() == 11 && path.starts_with("/status/") && path[8] >= '1' && path[8] <= '9' &&
      std::all_of(path.begin() + 9, path.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    r.status = std::stoi(std::string(path.substr(8)));
  }
  r.Set("Content-Type", "text/plain");
  r.Set("X-Method", req.method);
  // The framing headers are the connection's own: these must not reach the
  // wire (a stray length would break the checks below), only a close asked
  // for by the handler counts.
  r.Set("Content-Length", "0");
  r.Set("Date", "never");
  r.Set("Connection", req.headers.Contains("X-Close") ? "close" : "keep-alive");
  r.body = req.method + " " + req.rawPath + "!";
  // As the metrics handler does, an answer can come from another thread;
  // a handler that fails drops its reply unanswered and the connection
  // closes.
  if (req.headers.Contains("X-Later")) {
    std::thread([r = std::move(r), reply = std::move(reply)]() mutable {
      reply(std::move(r));
    }).detach();
    return;
  }
  if (req.headers.Contains("X-Drop")) return;
  reply(std::move(r));
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that neither answers nor closes for this long hangs; generous,
  // as the machine may be busy. libFuzzer's own time-out is above it.
  timeval tv{25, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class Harness {
 public:
  Harness() {
    // A port nothing listens on now; the server binds it right after.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    ::close(probe);
    port_ = ntohs(a.sin_port);
    server_ = std::make_unique<Server>("127.0.0.1:" + std::to_string(port_), Echo);
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    for (int i = 0; i < 500; ++i) {
      const int fd = Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::abort();
  }
  ~Harness() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

Harness& TheServer() {
  static Harness h;
  return h;
}

std::string_view HeaderValue(std::string_view head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        EqualsIgnoreCase(line.substr(0, name.size()), name)) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
      return v;
    }
  }
  return {};
}

// The bytes the server sent must be whole responses, one after another;
// one without a length runs to the end of the stream, except for the
// statuses that never have a body.
void CheckResponses(std::string_view out) {
  while (!out.empty()) {
    FUZZ_CHECK_SHOW(out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "), out);
    const size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK_SHOW(end != std::string_view::npos, out);
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    const std::string_view length = HeaderValue(head, "Content-Length");
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status / 100 == 1 || status == 204 || status == 304) {
      FUZZ_CHECK_SHOW(length.empty(), head);
      continue;
    }
    if (length.empty()) {
      FUZZ_CHECK_SHOW(HeaderValue(head, "Connection") == "close", head);
      return;
    }
    size_t n = 0;
    for (const char c : length) {
      FUZZ_CHECK_SHOW(c >= '0' && c <= '9', head);
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (HeaderValue(head, "X-Method") == "HEAD") n = 0;
    FUZZ_CHECK_SHOW(out.size() >= n, head);
    out.remove_prefix(n);
  }
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (n <= 0) return;                     // the server has closed: it refused the request
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool pad = in.ConsumeIntegralInRange(0, 15) == 0;
  const size_t padSize = (size_t{1} << 20) - 2048 + in.ConsumeIntegralInRange<size_t>(0, 8192);
  std::vector<size_t> cuts;
  const int nCuts = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < nCuts; ++i) cuts.push_back(in.ConsumeIntegral<uint16_t>());
  std::string stream = in.ConsumeRemainingBytesAsString();
  if (pad) {
    const size_t line = stream.find("\r\n");
    if (line != std::string::npos) {
      stream.insert(line + 2, "X-Pad: " + std::string(padSize, 'p') + "\r\n");
    }
  }
  std::sort(cuts.begin(), cuts.end());

  Harness& h = TheServer();
  const int fd = Connect(h.port());
  FUZZ_CHECK(fd >= 0);  // the server is still accepting
  // The server's end of this connection, to see when it has read a piece.
  int serverFd = -1;
  if (!cuts.empty()) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    serverFd = fuzz::FindPeerOf(local, len, fd);
  }
  size_t from = 0;
  for (const size_t cut : cuts) {
    const size_t to = std::max(from, std::min(stream.size(), cut));
    SendAll(fd, std::string_view(stream).substr(from, to - from));
    from = to;
    fuzz::WaitDrained(serverFd);
  }
  SendAll(fd, std::string_view(stream).substr(from));
  ::shutdown(fd, SHUT_WR);

  std::string out;
  char buf[16384];
  bool reset = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // The server closed with bytes of ours unread (after refusing a
    // request): the kernel may then drop what it had sent.
    if (n < 0 && errno == ECONNRESET) {
      reset = true;
      break;
    }
    FUZZ_CHECK_SHOW(n > 0, "no answer and no close within 25 s");
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!reset) CheckResponses(out);
  return 0;
}
