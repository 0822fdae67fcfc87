// The command line, "@file" arguments included: any arguments and file
// contents end in values, help or completion output, or one error line,
// never a fault; what parses then passes the checks after parsing. "@"
// names are pointed at in-memory files holding fuzzed contents, so the
// files may include each other or themselves.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "cli/args_file.hpp"
#include "cli/options.hpp"
#include "log/logger.hpp"
#include "util/uri.hpp"

using namespace vantorel;

namespace {

// In-memory files, named through /proc so that "@" can open them like any
// other file (and they are the same file each time they are opened). The
// third holds one line past the length an arguments file may have.
struct Scratch {
  int a = ::memfd_create("a", MFD_CLOEXEC);
  int b = ::memfd_create("b", MFD_CLOEXEC);
  int longLine = LongLineFile();
  std::string pathA = "/proc/self/fd/" + std::to_string(a);
  std::string pathB = "/proc/self/fd/" + std::to_string(b);
  std::string pathLong = "/proc/self/fd/" + std::to_string(longLine);

  static int LongLineFile() {
    const int fd = ::memfd_create("long", MFD_CLOEXEC);
    const std::string line(cli::kMaxArgsLine + 1, 'x');
    FUZZ_CHECK(::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()));
    return fd;
  }
};
const Scratch& Files() {
  static const Scratch s;
  return s;
}

// "@..." refers to one of the scratch files, chosen by its second byte; a
// few second bytes name files that fail instead: a directory (it opens but
// does not read), a name that never exists, the overlong line.
std::string Redirect(std::string arg) {
  if (!arg.starts_with('@') || arg.size() == 1) return arg;
  switch (arg[1]) {
    case '/':
      return "@/proc/self/fd";
    case '?':
      return "@/proc/self/fd/none";
    case '+':
      return "@" + Files().pathLong;
    default:
      return "@" + ((arg[1] & 1) ? Files().pathA : Files().pathB);
  }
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

// The checks log what they change: formatted, then dropped.
class Discard final : public log::Output {
 public:
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetOutputForTesting(std::make_shared<Discard>());
  return 0;
}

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

  // A first argument opening with DEL stands for argv[0]: the program runs
  // under another name, which the help, the man page and the completion
  // scripts print.
  std::string prog = "vantorel";
  if (!args.empty() && args[0].starts_with('\x7f')) {
    prog = cli::ProgramName(std::string_view(args[0]).substr(1));
    args.erase(args.begin());
  }

  const cli::Outcome o = cli::ParseArgs(args, prog, width);
  if (!o.ends) {
    FUZZ_CHECK(o.status == 0 && o.out.empty() && o.err.empty());
    // The checks after parsing keep a scrape URI only when it reads.
    cli::Options checked = o.values;
    cli::CheckValues(checked);
    const bool valid = util::ValidateURI(o.values.scrapeUri).has_value();
    FUZZ_CHECK(checked.scrapeUri ==
               (o.values.scrapeUri.empty() || valid ? o.values.scrapeUri : ""));
    return 0;
  }
  if (o.status == 1) {
    FUZZ_CHECK_SHOW(
        o.out.empty() && o.err.starts_with(prog + ": error: ") && o.err.ends_with(", try --help\n"),
        o.err);
  } else {
    FUZZ_CHECK(o.status == 0);
  }
  return 0;
}
