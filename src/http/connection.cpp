// One coroutine per connection: reads requests, hands each to the handler
// and writes the answers in order; a request it cannot read gets a bare
// error and the connection closes.
#include <utility>  // before Asio: its awaitable header misses it

#include <algorithm>
#include <array>
#include <limits>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/reply_bridge.hpp"
#include "http/server_impl.hpp"

// g++ 12 at -O2 (seen with the aarch64 cross compiler) inlines Asio's
// coroutine-frame allocation, which takes memory from ::operator new and
// gives it back through the frame's own operator delete, and then reports
// the pair as mismatched. Asio pairs them by design: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::http {

namespace asio = boost::asio;

namespace {

// The read buffer never grows past a full head plus one read.
constexpr size_t kReadChunk = 65536;
constexpr size_t kReadBufferMax = kHeaderLimit + kReadChunk;

std::string ShowEndpoint(const Tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

// "write tcp 127.0.0.1:9068->127.0.0.1:50000: write: broken pipe"
std::string WriteErrorText(const Conn& c, const boost::system::error_code& ec) {
  const std::string reason =
      ec.category() == boost::system::system_category() ? SysErrorText(ec.value()) : ec.message();
  return fmt::format("write tcp {}: write: {}", c.ends, reason);
}

// The bare answer to a request the connection cannot read; the caller
// closes the connection after it, whether or not the write went through.
asio::awaitable<void> WriteRawError(Conn& c, int status, std::string_view text) {
  const std::string reply = RawError(status, text);
  boost::system::error_code ignored;
  co_await asio::async_write(c.socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

Conn::Conn(Tcp::socket s, size_t h) : socket(std::move(s)), home(h) {
  // Kept from the start: once the peer has gone its address is no longer known.
  boost::system::error_code ignored;
  ends = ShowEndpoint(socket.local_endpoint(ignored)) + "->" +
         ShowEndpoint(socket.remote_endpoint(ignored));
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> c) {
  try {
    co_await Serve(c);
  } catch (...) {
    // One connection's trouble (even running out of memory) must never take
    // the process down: the connection closes.
  }
  boost::system::error_code ignored;
  c->socket.shutdown(Tcp::socket::shutdown_send, ignored);
  c->socket.close(ignored);
  Forget(c);
}

// Feeds the body to the parser as it arrives; the parser drops it. Only an
// unfinished chunk-size or trailer line stays in the buffer, and each such
// line is bounded.
asio::awaitable<Server::Impl::BodyEnd> Server::Impl::ReadBody(Conn& c, beast::flat_buffer& buf,
                                                              RequestParser& parser) {
  parser.eager(true);
  ChunkLineCheck lines;
  size_t checked = 0;  // buffered bytes the line check has seen
  for (;;) {
    if (buf.size() > checked) {
      if (parser.chunked()) {
        const auto* data = static_cast<const char*>(buf.data().data());
        // A line too long, or one with a bare line feed.
        if (!lines.Scan(std::string_view(data + checked, buf.size() - checked))) {
          co_return BodyEnd::Malformed;
        }
      }
      checked = buf.size();
    }
    if (buf.size() > 0 && !lines.InTrailers()) {
      boost::system::error_code ec;
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      checked -= used;
      if (ec && ec != bhttp::error::need_more) co_return BodyEnd::Malformed;
      if (parser.is_done()) co_return BodyEnd::Done;
      if (used > 0 && !ec) continue;
    }
    if (buf.size() >= buf.max_size()) co_return BodyEnd::TooLong;
    boost::system::error_code ec;
    const size_t room = std::min(kReadChunk, buf.max_size() - buf.size());
    const size_t n = co_await c.socket.async_read_some(
        buf.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return BodyEnd::Failed;
    buf.commit(n);
  }
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Conn> c) {
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buf(kReadBufferMax);
  for (;;) {
    if (shutdown) break;
    boost::system::error_code ec;
    if (buf.size() == 0) {
      // Idle until the first byte of the next request arrives; from then on
      // it is a request in progress, which a shutdown lets finish.
      c->idle = true;
      co_await c->socket.async_wait(Tcp::socket::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    c->idle = false;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await bhttp::async_read_header(c->socket, buf, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await WriteRawError(*c, 431, "431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != asio::error::bad_descriptor && ec != bhttp::error::partial_message) {
        co_await WriteRawError(*c, 400, "400 Bad Request");
      }
      break;
    }
    const unsigned version = parser.version;
    const bool keepAliveWanted = parser.keep_alive();
    auto req = MakeRequest(std::move(parser.method), std::move(parser.target), version,
                           std::move(parser.headers));
    if (version >= 11 && req && !req->headers.Contains("Host")) {
      co_await WriteRawError(*c, 400, "400 Bad Request: missing required Host header");
      break;
    }
    if (!req) {
      co_await WriteRawError(*c, 400, "400 Bad Request");
      break;
    }
    if (!parser.is_done()) {
      const BodyEnd end = co_await ReadBody(*c, buf, parser);
      if (end == BodyEnd::TooLong || end == BodyEnd::Malformed) {
        co_await WriteRawError(*c, 400, "400 Bad Request");
      }
      if (end != BodyEnd::Done) break;
    }

    bool keepAlive = keepAliveWanted;
    Response resp;
    if (req->target == "*") {
      if (req->method == "OPTIONS") {
        resp.status = 200;
      } else {
        resp.status = 400;
        keepAlive = false;
      }
    } else {
      ReplyBridge bridge(ex);
      handler(*req, bridge.NewReply());
      auto answered = co_await bridge.Await();
      if (!answered) break;
      resp = std::move(*answered);
    }
    const auto conn = resp.Get("Connection");
    if (EqualsIgnoreCase(conn, "close")) keepAlive = false;
    if (shutdown) keepAlive = false;
    const std::string head = SerializeHead(resp, *req, keepAlive);
    const std::array<asio::const_buffer, 2> wire = {
        asio::buffer(head), SendsBody(resp, *req) ? asio::buffer(resp.body) : asio::const_buffer()};
    co_await asio::async_write(c->socket, wire, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && resp.onWriteError) resp.onWriteError(WriteErrorText(*c, ec));
    if (ec || !keepAlive) break;
  }
}

}  // namespace vantorel::http
