// Small helpers for the logging tests: a scratch folder, file reading and
// capturing what the process writes to one of its descriptors.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/logger.hpp"

namespace vantorel::log::testutil {

// Owns a fresh folder and deletes it with its contents at the end of its life; path_ stays empty
// if the folder could not be made.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the template
    // must be writable.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantorel-log-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Redirects a descriptor into a temp file for the object's life.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/vantorel-capture-XXXXXX";
    file_ = ::mkstemp(tmpl);
    path_ = tmpl;
    // Duplicated before dup2 replaces fd_, or the original target would be lost.
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() {
    Restore();
    ::close(file_);
    ::unlink(path_.c_str());
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Sees only bytes that reached the descriptor, not text waiting in a stdio buffer.
  std::string Text() const { return Slurp(path_); }
  void Restore() {
    // Makes a second call do nothing, so the destructor may follow an explicit Restore.
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Collects the lines the logger writes.
class MemoryOutput final : public Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    text += bytes;
    // Counts calls, not lines.
    ++writes;
    return bytes.size();
  }
  std::string text;
  int writes = 0;
};

}  // namespace vantorel::log::testutil
