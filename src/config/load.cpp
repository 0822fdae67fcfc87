#include "config/load.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "config/document.hpp"
#include "log/logger.hpp"
#include "util/fd.hpp"

namespace vantorel::config {

namespace {

Result<util::Fd> OpenForReading(const std::string& path) {
  // Non-blocking only for the open itself: a FIFO without a writer would
  // otherwise hold the start-up forever. Reads block again, so a pipe with
  // a writer is read to its end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", path, errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Result<util::Fd>(std::in_place, fd);
}

// Endless sources (a character device, a pipe that never closes with data)
// and absurd files end at the size bound instead of exhausting memory.
Result<std::string> ReadText(int fd, const std::string& path) {
  auto text = util::ReadAll(fd, util::ReadLimits{.maxBytes = yaml::kMaxFileSize});
  if (!text) return Fail(SysError("read", path, text.error().err));
  return std::move(*text);
}

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  auto fd = OpenForReading(path);
  if (!fd) return std::unexpected(fd.error());
  return ReadText(fd->get(), path);
}

void LoadConfig(const std::string& path, Config& cfg) {
  log::Info("Attempting to load config from: {}", path);
  if (!util::Exists(path)) {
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
  if (!util::Exists(path)) {
    log::Error("{} file not found", path);
    return {};
  }
  auto fd = OpenForReading(path);
  if (!fd) {
    log::Error("Failed to open config file: {}", fd.error().message);
    return std::unexpected(fd.error());
  }
  auto text = ReadText(fd->get(), path);
  if (!text) return Fail("yaml: input error: " + text.error().message);
  return DecodeSettings(*text, target);
}

}  // namespace vantorel::config
