// Boost.Asio as every file of http/ includes it. Boost 1.74's awaitable
// header uses std::exchange without including <utility>; including it here,
// ahead of that header, mends that in one place. Include this before any
// other Asio or Beast header.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantorel::http {

namespace asio = boost::asio;
using Tcp = boost::asio::ip::tcp;

}  // namespace vantorel::http
