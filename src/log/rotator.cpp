#include "log/rotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace vantorel::log {

namespace {

// The lexically cleaned form of a path: no empty, "." or resolvable ".."
// elements; "." when nothing is left.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The directory part of a path: everything up to its last "/", cleaned.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

// Errors name the operation and the path as the operator wrote it, even an
// empty one.
std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, SysErrorText(err));
}

// Creates dir and its missing parents; failures are left to the first write.
void MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      (void)::mkdir(dir.substr(0, pos).c_str(), 0755);
    }
  }
}

int64_t SaturatingNs(std::chrono::system_clock::duration d) {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(d).count();
}

// Deletes a file, or an empty directory standing in its place.
Result<> Remove(const std::string& name) {
  if (::unlink(name.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(name.c_str()) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  return Fail(PathError("remove", name, err));
}

}  // namespace

FileRotator::FileRotator(std::string basePath, int64_t maxSize, int64_t maxAgeNs)
    : basePath_(std::move(basePath)), maxSize_(maxSize), maxAgeNs_(maxAgeNs) {
  const std::string dir = DirOf(basePath_);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirs(dir);
}

FileRotator::~FileRotator() { (void)Close(); }

std::string FileRotator::Numbered(int n) const { return fmt::format("{}.{}", basePath_, n); }

Result<> FileRotator::CreateCurrent() {
  // Append mode as well: the offset follows the file even if someone else
  // truncates it.
  const int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", basePath_, errno));
  fd_ = util::Fd(fd);
  size_ = 0;
  startWall_ = std::chrono::system_clock::now();
  startSteady_ = std::chrono::steady_clock::now();
  return {};
}

Result<> FileRotator::SetupCurrent() {
  if (fd_.valid()) return {};
  struct stat st;
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return CreateCurrent();
    return Fail(PathError("stat", basePath_, errno));
  }
  const int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", basePath_, errno));
  // The size of the file actually opened, in case it changed since.
  struct stat opened;
  if (::fstat(fd, &opened) == 0) st = opened;
  fd_ = util::Fd(fd);
  size_ = static_cast<int64_t>(st.st_size);
  using namespace std::chrono;
  // Clamp modification times outside the clock's range instead of wrapping.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (sec > kMaxSec) sec = kMaxSec;
  if (sec < -kMaxSec) sec = -kMaxSec;
  startWall_ = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(st.st_mtim.tv_nsec)));
  startSteady_.reset();
  return {};
}

bool FileRotator::ShouldRotate() const {
  if (size_ > maxSize_) return true;
  int64_t elapsed;
  if (startSteady_) {
    elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - *startSteady_)
                  .count();
  } else {
    const auto now = std::chrono::system_clock::now();
    // Both ends lie within about ±292 years of 1970, so split the
    // subtraction to keep it from overflowing.
    const auto a = now.time_since_epoch();
    const auto b = startWall_.time_since_epoch();
    if (b < decltype(b)::zero() && a > decltype(a)::max() + b) {
      elapsed = std::numeric_limits<int64_t>::max();
    } else if (b > decltype(b)::zero() && a < decltype(a)::min() + b) {
      elapsed = std::numeric_limits<int64_t>::min();
    } else {
      elapsed = SaturatingNs(a - b);
    }
  }
  return elapsed > maxAgeNs_;
}

Result<> FileRotator::Rotate() {
  // The descriptor is released even when close reports an error, so the
  // next write reopens the file instead of using a dead handle.
  if (const int err = fd_.Close(); err != 0) return Fail(PathError("close", basePath_, err));
  for (int n = kKeepFiles - 1; n >= 1; --n) {
    const std::string name = Numbered(n);
    if (!util::Exists(name)) continue;
    if (n == kKeepFiles - 1) {
      if (auto r = Remove(name); !r) return r;
    } else {
      const std::string next = Numbered(n + 1);
      if (::rename(name.c_str(), next.c_str()) != 0) {
        const int err = errno;
        return Fail(PathError("rename", fmt::format("{} {}", name, next), err));
      }
    }
  }
  const std::string first = Numbered(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    const int err = errno;
    return Fail(PathError("rename", basePath_ + " " + first, err));
  }
  return CreateCurrent();
}

Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (auto r = SetupCurrent(); !r) return std::unexpected(std::move(r.error()));
  if (ShouldRotate()) {
    if (auto r = Rotate(); !r) return std::unexpected(std::move(r.error()));
  }
  if (const int err = util::WriteAll(fd_.get(), bytes); err != 0) {
    return Fail(PathError("write", basePath_, err));
  }
  size_ += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

Result<> FileRotator::Close() {
  if (const int err = fd_.Close(); err != 0) return Fail(PathError("close", basePath_, err));
  return {};
}

std::shared_ptr<Output> NewFileRotator(std::string path, int64_t maxSize, int64_t maxAgeNs) {
  return std::make_shared<FileRotator>(std::move(path), maxSize, maxAgeNs);
}

}  // namespace vantorel::log
