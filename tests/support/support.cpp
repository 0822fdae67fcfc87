/*
 * Backs the process-level tests with real system resources: temp files, loopback sockets and
 * forked children. A child's output sits in its pipes until Pump moves it into out_ and err_, so
 * the output accessors, the text waits and Wait all pump as they go. Wait is the one place that
 * sets exited_, which the destructor and Signal consult before touching the pid. On the network
 * side HttpRequest only builds text, and HttpRaw sends it over a fresh Connect and parses one
 * reply.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantorel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset. mkdtemp then replaces the X's in place, so
  // tmpl holds the real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantorel-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of a
  // destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = File(name);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields no characters, so it reads as "" just like an empty one.
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, which flushes the content
  // before the caller goes on.
  std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

long ProcStatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer field name. atol skips the blanks and stops at
    // the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantorel-capture-XXXXXX";
  file_ = ::mkstemp(tmpl.data());
  path_ = tmpl;
  // This duplicate is the only way back to the original target, since dup2 closes what fd_
  // referred to. Text reads the file itself, so buffered writers must flush first.
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

CaptureFd::~CaptureFd() {
  Restore();
  ::close(file_);
  ::unlink(path_.c_str());
}

void CaptureFd::Restore() {
  // A negative saved_ means already restored, so the destructor can follow an explicit Restore.
  // The file stays until destruction, and Text works in between.
  if (saved_ < 0) return;
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning so that the process under test can bind the port itself.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string BinaryPath() {
  const char* other = std::getenv("VANTOREL_BINARY");
  // The unquoted name is a macro fixed at build time; the quoted one above is the environment
  // variable that overrides it.
  return other && *other ? other : VANTOREL_BINARY;
}

std::string BuiltBinaryPath() { return VANTOREL_BINARY; }

// The runner's words go in front of the binary under test only: helpers the
// tests start (sh, promtool, this tree's own build) run natively.
static void AddRunner(std::vector<std::string>& argv) {
  const char* runner = std::getenv("VANTOREL_RUNNER");
  // Only an exact match of argv[0] counts, so a command line that starts with a wrapper gets no
  // runner.
  if (!runner || !*runner || argv.empty() || argv[0] != BinaryPath()) return;
  std::vector<std::string> words;
  std::istringstream in(runner);
  for (std::string w; in >> w;) words.push_back(w);
  argv.insert(argv.begin(), words.begin(), words.end());
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd) {
  AddRunner(argv);
  int out[2];
  int err[2];
  // The original pipe ends close on exec, while the dup2 copies at 1 and 2 do not inherit the flag
  // and stay open in the program.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // putenv keeps the pointer rather than a copy; env lives until the exec, which is long enough.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // Signals the test runner ignores must not stay ignored in the child.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now. Otherwise end of file would never arrive here, and
  // the draining loop in Wait would not finish.
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  // Once the status is collected the kernel may reuse the pid, so only an uncollected child is
  // killed; waitpid then reaps it.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Does one poll and at most one read per pipe, so callers loop. Both pipes are served together,
// whichever stream the caller wants, so neither fills up and blocks the child.
void Process::Pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) {
    // With both pipes closed there is nothing to poll; sleeping keeps the callers' loops from
    // spinning.
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return;
  }
  if (::poll(fds, n, timeoutMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // POLLHUP must lead to a read too: the resulting 0 is how end of file is noticed and the
    // descriptor retired to -1.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    // The index cannot tell the streams apart, because standard error moves to slot 0 once
    // standard output has closed.
    const bool isOut = fds[i].fd == outFd_;
    if (r <= 0) {
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    } else {
      (isOut ? out_ : err_).append(buf, static_cast<size_t>(r));
    }
  }
}

// Each call of get pumps for up to 10 ms, which paces the loop. The search covers all output so
// far, so text printed before the call also matches.
static bool WaitForText(Process& p, const std::string& (Process::*get)(), const std::string& text,
                        std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if ((p.*get)().find(text) != std::string::npos) return true;
  }
  return (p.*get)().find(text) != std::string::npos;
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForText(*this, &Process::Stdout, text, timeout);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForText(*this, &Process::Stderr, text, timeout);
}

const std::string& Process::Stdout() {
  Pump(10);
  return out_;
}

const std::string& Process::Stderr() {
  Pump(10);
  return err_;
}

void Process::Signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int st;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by a signal maps to 128 plus its number, as shells do: SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // A time-out leaves the child running and exited_ false, so a later Wait can still collect it.
    if (std::chrono::steady_clock::now() >= end) return -1;
    Pump(10);
  }
  // Collect what is still buffered in the pipes.
  while (outFd_ >= 0 || errFd_ >= 0) Pump(100);
  return status_;
}

RunResult Run(std::vector<std::string> argv, std::vector<std::string> env,
              std::chrono::milliseconds timeout) {
  Process p(std::move(argv), std::move(env));
  RunResult r;
  // After a time-out the status is -1, and p's destructor kills the child on return.
  r.status = p.Wait(timeout);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

static bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return true;
  }
  return false;
}

int Connect(int port, int receiveTimeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // When the time-out expires recv returns -1, which ends HttpRaw's loop with whatever has
  // arrived.
  timeval tv{receiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

HttpResponse HttpRaw(int port, const std::string& rawRequest, bool head) {
  HttpResponse resp;
  const int fd = Connect(port);
  if (fd < 0) return resp;
  ::send(fd, rawRequest.data(), rawRequest.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[65536];
  size_t headerEnd = std::string::npos;
  long contentLength = -1;
  for (;;) {
    if (headerEnd == std::string::npos) {
      // The whole buffer is searched again after each read, as the blank line may be split across
      // two of them.
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::istringstream hs(data.substr(0, headerEnd));
        std::string line;
        std::getline(hs, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        resp.statusLine = line;
        // "HTTP/1.1 200" is 12 characters long and its code starts at index 9.
        if (line.size() >= 12) resp.status = std::atoi(line.c_str() + 9);
        while (std::getline(hs, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(v.begin());
          resp.headers.emplace_back(line.substr(0, colon), v);
        }
        const std::string cl = resp.Header("Content-Length");
        if (!cl.empty()) contentLength = std::atol(cl.c_str());
        // These replies carry no body whatever their Content-Length says; waiting for one would
        // last until the peer closes or the read times out.
        if (head || resp.status == 204 || resp.status == 304) contentLength = 0;
      }
    }
    // The 4 skips the blank line's "\r\n\r\n". A contentLength of -1 means none was given, so
    // reading goes on until the stream ends.
    if (headerEnd != std::string::npos && contentLength >= 0 &&
        data.size() >= headerEnd + 4 + static_cast<size_t>(contentLength)) {
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (headerEnd != std::string::npos) {
    resp.body = data.substr(headerEnd + 4);
    if (contentLength >= 0 && resp.body.size() > static_cast<size_t>(contentLength)) {
      resp.body.resize(static_cast<size_t>(contentLength));
    }
  }
  return resp;
}

HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  // Asking the server to close ends the stream, which a reply without Content-Length needs.
  raw += "Connection: close\r\n\r\n";
  return HttpRaw(port, raw, method == "HEAD");
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each successful probe is a real connection, closed without sending a request.
    const int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vantorel::testing
