// Test support: temp folders, free ports, running the built binary and
// talking raw HTTP to it. Used by the process-level and integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {

// A fresh folder under $TMPDIR (or /tmp), removed by its destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file inside the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// A number from /proc/<pid>/status ("VmRSS" and "VmHWM" in KiB, "Threads"),
// or -1 when the field or the process is not there.
long ProcStatusField(pid_t pid, const std::string& key);

// Redirects one of the process's descriptors into a temp file for the
// object's life (or until Restore), to read what was written to it.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  std::string Text() const { return ReadFile(path_); }
  void Restore();

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Path of the vantorel binary under test: this tree's build, or another
// build of it named by $VANTOREL_BINARY (a cross-built one). A Process whose
// program is that path runs it behind the words of $VANTOREL_RUNNER, when
// set (an emulator such as "qemu-aarch64-static").
std::string BinaryPath();
// Path of this tree's own build, whatever $VANTOREL_BINARY says.
std::string BuiltBinaryPath();

// A child process with its standard output and error captured.
class Process {
 public:
  // argv[0] is the program; env entries "K=V" are added to the environment.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = "");
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output contains the text; false on time-out or exit.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  // Waits for the exit; returns the exit status, or 128+signal, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool exited() const { return exited_; }  // a Wait has collected the exit status
  const std::string& Stdout();             // everything read so far
  const std::string& Stderr();

 private:
  void Pump(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
  bool exited_ = false;
};

// Runs a command to completion (standard input closed); returns status and
// combined standard output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(std::vector<std::string> argv, std::vector<std::string> env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive, first
  bool HasHeader(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port whose reads give up after the time
// out; -1 when nothing accepts.
int Connect(int port, int receiveTimeoutSeconds = 30);

// Sends one raw request to 127.0.0.1:port and reads one response (the body
// by Content-Length, or to the end of the stream). A HEAD request reads no body.
HttpResponse HttpRaw(int port, const std::string& rawRequest, bool head = false);
// GET (or another method) with optional extra header lines ("Name: value").
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {});

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vantorel::testing
