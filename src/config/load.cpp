#include "config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "config/document.hpp"
#include "log/logger.hpp"

namespace vantorel::config {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<Fd> OpenForReading(const std::string& path) {
  // Non-blocking only for the open itself: a FIFO without a writer would
  // otherwise hold the start-up forever. Reads block again, so a pipe with
  // a writer is read to its end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", path, errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Result<Fd>(std::in_place, fd);
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), yaml::kMaxFileSize) + 1);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Endless sources (a character device, a pipe that never closes with
    // data) and absurd files end here instead of exhausting memory.
    if (out.size() + static_cast<size_t>(n) > yaml::kMaxFileSize) {
      return Fail(SysError("read", path, EFBIG));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  auto fd = OpenForReading(path);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), path);
}

void LoadConfig(const std::string& path, Config& cfg) {
  log::Info("Attempting to load config from: {}", path);
  if (!Exists(path)) {
    log::Warn("Config file {} not found, using default configuration", path);
    return;
  }
  auto text = ReadConfigFile(path);
  if (!text) {
    log::Error("Failed to read config file {}: {}", path, text.error().message);
    log::Info("Using default configuration");
    return;
  }
  log::Debug("Config file content: \n{}", *text);
  if (auto r = DecodeConfig(*text, cfg); !r) {
    log::Error("Failed to parse config file {}: {}", path, r.error().message);
    log::Info("Using default configuration");
    return;
  }
  log::Info("Successfully loaded config from: {}", path);
  log::Info("Server config: Address={}, Port={}, MetricsPath={}, SocketPath={}", cfg.address,
            cfg.port, cfg.metricsPath, cfg.socket.path);
}

Result<void> Unpack(const std::string& path, Settings& target) {
  if (!Exists(path)) {
    log::Error("{} file not found", path);
    return {};
  }
  auto fd = OpenForReading(path);
  if (!fd) {
    log::Error("Failed to open config file: {}", fd.error().message);
    return std::unexpected(fd.error());
  }
  auto text = ReadAll(fd->get(), path);
  if (!text) return Fail("yaml: input error: " + text.error().message);
  return DecodeSettings(*text, target);
}

}  // namespace vantorel::config
