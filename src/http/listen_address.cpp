/*
 * Turns a configured "host:port" string into an endpoint to bind, plus the numeric text that
 * errors show. SplitListenAddress only parses. ResolveListenAddress calls it first, then takes the
 * host as empty, as a literal IP or as a name for the system resolver, in that order. Bad input
 * and failed lookups come back as error results.
 */
#include "http/listen_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vantorel::http {

// Splits at the last colon, then reads the port by hand. An empty port, as in "host:", passes as
// 0, and binding to port 0 lets the system choose one.
Result<ListenAddress> SplitListenAddress(const std::string& address) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("listen tcp: address {}: {}", address, why));
  };
  std::string host;
  std::string port;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    // The last colon must directly follow the bracket: in "[::1]:9090" the bracket is at 4 and the
    // colon at 5. In "[::1]" the last colon lies inside the brackets, so the port is missing.
    if (close + 1 != colon) return bad("missing port in address");
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    // A second colon means an unbracketed IPv6 address, where host and port cannot be told apart.
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  port = address.substr(colon + 1);
  // Ports read the usual way: optional sign, digits, saturating.
  std::string_view p = port;
  bool neg = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    p.remove_prefix(1);
  }
  uint64_t n = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') {
      return Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    }
    // The cap keeps a long digit string from wrapping round to a valid port; 1 << 30 is still
    // above 0xFFFF, so the range check below refuses it.
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 1u << 30);
  }
  if (neg && n > 0) return Fail(fmt::format("listen tcp: address {}: invalid port", port));
  if (n > 0xFFFF) return Fail(fmt::format("listen tcp: address {}: invalid port", port));
  return ListenAddress{host, static_cast<uint16_t>(n)};
}

Result<ListenEndpoint> ResolveListenAddress(const std::string& address) {
  auto split = SplitListenAddress(address);
  if (!split) return std::unexpected(split.error());
  boost::system::error_code ec;
  Tcp::endpoint ep;
  std::string shown;
  if (split->host.empty()) {
    ep = Tcp::endpoint(Tcp::v6(), split->port);
    shown = fmt::format(":{}", split->port);
  } else {
    // An error here only means that the host is no literal address, so it is looked up as a name.
    auto ip = asio::ip::make_address(split->host, ec);
    if (ec) {
      addrinfo hints{};
      // One socket type, so that the resolver does not list each address once per type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(split->host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return Fail(fmt::format("listen tcp: lookup {}: no such host", split->host));
      }
      // Prefer an IPv4 address, as the usual resolver order for listening does.
      const addrinfo* pick = res;
      // Without an IPv4 result, pick stays on the first entry.
      for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          pick = a;
          break;
        }
      }
      if (pick->ai_family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        // Both sides hold the address in network byte order, so the bytes are copied unswapped.
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, 4);
        ip = asio::ip::address_v4(b);
      } else {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, 16);
        ip = asio::ip::address_v6(b);
      }
      // pick points into this list, so it is freed only after the address has been copied out.
      freeaddrinfo(res);
    }
    ep = Tcp::endpoint(ip, split->port);
    shown = ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), split->port)
                       : fmt::format("{}:{}", ip.to_string(), split->port);
  }
  return ListenEndpoint{ep, shown, split->host.empty()};
}

}  // namespace vantorel::http
