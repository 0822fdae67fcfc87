/*
 * Reads an arguments file whole and splits it into lines, recording the device and inode that let
 * the caller detect a file including itself.
 */
#include "cli/args_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace vantorel::cli {

Result<ArgsFile> ReadArgsFile(const std::string& name) {
  const util::Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Fail(fmt::format("failed to open arguments file {}: {}", util::Quote(name),
                            SysError("open", name, errno)));
  }
  ArgsFile file;
  struct stat st {};
  // Asks the open descriptor, not the path, so the identity belongs to the very file that is read.
  if (::fstat(fd.get(), &st) == 0) {
    file.dev = st.st_dev;
    file.ino = st.st_ino;
  }
  auto data = util::ReadAll(fd.get(), util::ReadLimits{.maxLine = kMaxArgsLine});
  if (!data) {
    if (data.error().kind == util::ReadFailure::Kind::LineTooLong) {
      return Fail(
          fmt::format("failed to read arguments from {}: line too long", util::Quote(name)));
    }
    return Fail(fmt::format("failed to read arguments from {}: {}", util::Quote(name),
                            SysError("read", name, data.error().err)));
  }
  size_t pos = 0;
  // "a\r\n\n#x\nb" gives "a", "" and "b": an empty line in the middle is kept as an empty
  // argument. After a final "\n", pos equals the size and the loop ends without an extra line.
  while (pos < data->size()) {
    size_t end = data->find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = data->size();
    std::string line = data->substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with('#')) file.lines.push_back(std::move(line));
    pos = last ? end : end + 1;
  }
  return file;
}

}  // namespace vantorel::cli
