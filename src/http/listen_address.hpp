// The listen address "host:port" read the usual way: an empty host listens
// everywhere, IPv6 in brackets, a host name resolved (IPv4 preferred).
#pragma once

#include "http/asio.hpp"

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace vantorel::http {

struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
// Splits "host:port" (IPv6 in brackets) and reads the port.
Result<ListenAddress> SplitListenAddress(const std::string& address);

struct ListenEndpoint {
  Tcp::endpoint endpoint;   // IPv6 any-address when the host is empty
  std::string shown;        // the address as errors print it
  bool everywhere = false;  // the host was empty
};
// Splits and resolves; fails with "listen tcp: ..." texts.
Result<ListenEndpoint> ResolveListenAddress(const std::string& address);

}  // namespace vantorel::http
