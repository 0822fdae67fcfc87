// Byte sizes and durations as operators write them (configuration and
// command line): any text reads to a value or an error, never a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/bytesize.hpp"
#include "util/duration.hpp"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = util::ParseByteSize(text)) {
    // The count reads back as itself, with or without the byte unit.
    const std::string plain = std::to_string(*bytes);
    auto again = util::ParseByteSize(plain);
    FUZZ_CHECK(again && *again == *bytes);
    again = util::ParseByteSize(plain + " B");
    FUZZ_CHECK(again && *again == *bytes);
  }

  if (auto ns = util::ParseDuration(text)) {
    const std::string plain = std::to_string(*ns) + "ns";
    auto again = util::ParseDuration(plain);
    FUZZ_CHECK(again && *again == *ns);
    // A sign in front negates; an unsigned text that reads is never negative.
    if (!text.empty() && text[0] != '-' && text[0] != '+') {
      FUZZ_CHECK(*ns >= 0);
      auto neg = util::ParseDuration("-" + std::string(text));
      FUZZ_CHECK(neg && *neg == -*ns);
    }
  }
  return 0;
}
