// The logger's line formats with arbitrary field values (request paths and
// methods reach them straight from the network): every call yields exactly
// one line holding each field intact, so nothing a client sends can forge,
// split or rearrange a log line. The
// message is the program's own text; the formats that print it bare (the
// terminal and file lines) are only given messages without line feeds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <string>
#include <variant>

#include "check.hpp"
#include "log/format.hpp"
#include "util/text.hpp"

using namespace vantorel;
using namespace vantorel::log;

namespace {

constexpr std::array<const char*, 6> kKeys = {"path", "method", "error", "n", "stat", "msg"};

FieldValue Value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return in.ConsumeBool();
    case 1:
      return in.ConsumeIntegral<int64_t>();
    case 2:
      return std::chrono::system_clock::time_point(
          std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>()));
    case 3:
      return vantorel::Error{in.ConsumeRandomLengthString(64)};
    default:
      return in.ConsumeRandomLengthString(128);
  }
}

// Every field the line keeps (the last value of each key; the file line
// leaves errors out) stands in it as key=value, the value bare or quoted.
void CheckFields(const Fields& fields, const std::string& line, bool errors) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    bool later = false;
    for (size_t j = i + 1; j < fields.size(); ++j) later = later || fields[j].key == f.key;
    if (later || (!errors && std::holds_alternative<vantorel::Error>(f.value))) continue;
    const std::string text = detail::ValueText(f.value);
    FUZZ_CHECK_SHOW(line.find(f.key + "=" + text) != std::string::npos ||
                        line.find(f.key + "=" + util::Quote(text)) != std::string::npos,
                    line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with summer time: times print with "Z" in winter and with an
  // offset in summer, whatever zone the machine runs in.
  ::setenv("TZ", "GMT0BST,M3.5.0/1,M10.5.0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  detail::SetTerminalForTesting(false);
  detail::Entry e;
  e.level = in.PickValueInArray({Level::Error, Level::Warning, Level::Info, Level::Debug});
  e.time = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>()));
  const int shape = in.ConsumeIntegralInRange(0, 4);
  const bool withCaller = in.ConsumeBool();
  Fields fields;
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    fields.push_back({in.PickValueInArray(kKeys), Value(in)});
  }
  if (count > 0 || in.ConsumeBool()) e.fields = &fields;
  std::string message = in.ConsumeRemainingBytesAsString();
  const bool plain = shape < 2;
  if (!plain) std::erase(message, '\n');
  e.message = message;
  const std::source_location here = std::source_location::current();
  if (withCaller) e.caller = &here;

  std::string line;
  switch (shape) {
    case 0:
    case 1:
      line = detail::FormatTextLine(e, shape == 1, false, 0);
      // Quoting keeps the plain shape valid UTF-8 whatever the bytes.
      FUZZ_CHECK_SHOW(util::IsValidUtf8(line), line);
      break;
    case 2:
    case 3:
      line = detail::FormatTextLine(e, shape == 3, true, 42);
      break;
    default:
      line = detail::FormatFileLine(e);
      break;
  }
  if (shape < 2 || shape == 4) CheckFields(fields, line, shape < 2);
  FUZZ_CHECK_SHOW(!line.empty() && line.back() == '\n', line);
  FUZZ_CHECK_SHOW(std::count(line.begin(), line.end(), '\n') == 1, line);
  return 0;
}
