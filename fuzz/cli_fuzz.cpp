// The command line, "@file" arguments included: any arguments and file
// contents end in values, help or completion output, or one error line,
// never a fault. "@" names are pointed at two in-memory files holding
// fuzzed contents, so the files may include each other or themselves.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "cli/options.hpp"

using namespace vantorel;

namespace {

// In-memory files, named through /proc so that "@" can open them like any
// other file (and they are the same file each time they are opened).
struct Scratch {
  int a = ::memfd_create("a", MFD_CLOEXEC);
  int b = ::memfd_create("b", MFD_CLOEXEC);
  std::string pathA = "/proc/self/fd/" + std::to_string(a);
  std::string pathB = "/proc/self/fd/" + std::to_string(b);
};
const Scratch& Files() {
  static const Scratch s;
  return s;
}

// "@..." refers to one of the scratch files, chosen by its second byte.
std::string Redirect(std::string arg) {
  if (!arg.starts_with('@') || arg.size() == 1) return arg;
  return "@" + ((arg[1] & 1) ? Files().pathA : Files().pathB);
}

void WriteFile(int fd, const std::string& content) {
  std::string out;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    out += Redirect(content.substr(pos, end - pos));
    if (end < content.size()) out += '\n';
    pos = end + 1;
  }
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto width = in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : 80;
  WriteFile(Files().a, in.ConsumeRandomLengthString(512));
  WriteFile(Files().b, in.ConsumeRandomLengthString(512));
  // Arguments are NUL-separated, as the kernel hands them over.
  std::vector<std::string> args;
  const std::string rest = in.ConsumeRemainingBytesAsString();
  for (size_t pos = 0; pos <= rest.size() && args.size() < 32;) {
    size_t end = rest.find('\0', pos);
    if (end == std::string::npos) end = rest.size();
    args.push_back(Redirect(rest.substr(pos, end - pos)));
    pos = end + 1;
  }

  const cli::Outcome o = cli::ParseArgs(args, "vantorel", width);
  if (!o.ends) {
    FUZZ_CHECK(o.status == 0 && o.out.empty() && o.err.empty());
    return 0;
  }
  if (o.status == 1) {
    FUZZ_CHECK_SHOW(o.out.empty() && o.err.starts_with("vantorel: error: ") &&
                        o.err.ends_with(", try --help\n"),
                    o.err);
  } else {
    FUZZ_CHECK(o.status == 0);
  }
  return 0;
}
