// Byte sizes, durations and listen addresses as operators write them
// (configuration and command line): any text reads to a value or an error,
// never a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "check.hpp"
#include "http/listen_address.hpp"
#include "util/bytesize.hpp"
#include "util/duration.hpp"

using namespace vantorel;

namespace {

// A split address written back reads as itself; one naming an IP literal
// (or no host) also resolves to that port without asking a name service.
void CheckListenAddress(const std::string& text) {
  const auto split = http::SplitListenAddress(text);
  if (!split) {
    FUZZ_CHECK_SHOW(split.error().message.starts_with("listen tcp: "), split.error().message);
    FUZZ_CHECK(!http::ResolveListenAddress(text).has_value());
    return;
  }
  const std::string& host = split->host;
  const bool brackets = host.find(':') != std::string::npos || host.starts_with('[');
  const std::string again =
      (brackets ? "[" + host + "]" : host) + ":" + std::to_string(split->port);
  const auto reread = http::SplitListenAddress(again);
  FUZZ_CHECK_SHOW(reread && reread->host == host && reread->port == split->port, again);

  boost::system::error_code ec;
  if (!host.empty()) boost::asio::ip::make_address(host, ec);
  if (ec) return;
  const auto ep = http::ResolveListenAddress(text);
  FUZZ_CHECK_SHOW(ep.has_value(), text);
  FUZZ_CHECK(ep->endpoint.port() == split->port && ep->everywhere == host.empty());
  FUZZ_CHECK_SHOW(ep->shown.ends_with(":" + std::to_string(split->port)), ep->shown);
}

}  // namespace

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

  CheckListenAddress(std::string(text));
  return 0;
}
