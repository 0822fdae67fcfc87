// Accept and Accept-Encoding negotiation over header texts as clients send
// them: any text picks a format and a coding, never a fault.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "prom/negotiate.hpp"

using namespace vantorel::prom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string accept = in.ConsumeRandomLengthString(4096);
  const Negotiated n = NegotiateFormat(accept);
  const std::string prefix = std::string(MediaType(n.format)) + "; escaping=";
  FUZZ_CHECK_SHOW(n.contentType.starts_with(prefix), n.contentType);
  const std::string_view escaping = std::string_view(n.contentType).substr(prefix.size());
  FUZZ_CHECK_SHOW(escaping == "underscores" || escaping == "allow-utf-8" || escaping == "dots" ||
                      escaping == "values",
                  n.contentType);

  std::vector<std::string> lines;
  while (in.remaining_bytes() > 0 && lines.size() < 8) {
    lines.push_back(in.ConsumeRandomLengthString(512));
  }
  std::vector<std::string_view> views(lines.begin(), lines.end());
  const Coding coding = NegotiateEncoding(views);
  // Several header lines form one list: their order does not matter.
  std::vector<std::string_view> reversed(views.rbegin(), views.rend());
  FUZZ_CHECK(NegotiateEncoding(reversed) == coding);
  if (coding == Coding::Gzip) {
    bool offered = false;
    for (const auto& l : lines) {
      offered = offered || l.find("gzip") != std::string::npos || l.find('*') != std::string::npos;
    }
    FUZZ_CHECK(offered);
  }
  return 0;
}
