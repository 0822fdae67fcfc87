// The rotating log file: appends each line, rotating by size and age into
// ".1" (newest) to ".4" (oldest). Opens its file lazily at the first write.
//
// Ownership: the rotator owns the descriptor of the current file, from the
// first write until a rotation closes it; it is never closed otherwise.
// Thread safety: none of its own; the logger calls it under its lock.
// Failure: every problem (open, close, rename, delete, write) is returned
// by the Write that met it; the rotator then holds either a usable file or
// none, and the next Write starts again by opening the current file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "log/logger.hpp"
#include "util/fd.hpp"

namespace vantorel::log {

class FileRotator final : public Output {
 public:
  static constexpr int kKeepFiles = 5;  // the current file and ".1" to ".4"

  FileRotator(std::string basePath, int64_t maxSize, int64_t maxAgeNs);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  Result<size_t> Write(std::string_view bytes) override;
  // Closes the open file, if any.
  Result<> Close();

  const std::string& basePath() const { return basePath_; }
  int64_t size() const { return size_; }

 private:
  Result<> SetupCurrent();
  bool ShouldRotate() const;
  Result<> Rotate();
  Result<> CreateCurrent();
  std::string Numbered(int n) const;

  std::string basePath_;
  int64_t maxSize_;
  int64_t maxAgeNs_;
  util::Fd fd_;
  int64_t size_ = 0;
  // The file's age counts from its modification time when an existing file
  // was opened, else from its creation, read on the steady clock so wall
  // clock steps neither hurry nor stall the rotation.
  std::chrono::system_clock::time_point startWall_{};
  std::optional<std::chrono::steady_clock::time_point> startSteady_;
};

// Creates the directory of path (0755) when it is missing; opens nothing.
std::shared_ptr<Output> NewFileRotator(std::string path, int64_t maxSize, int64_t maxAgeNs);

}  // namespace vantorel::log
