// One coroutine per connection: reads requests, hands each to the handler
// and writes the answers in order; a request it cannot read gets a bare
// error and the connection closes. Written once over the stream, so plain
// TCP and TLS are served by the same code.
//
// Reading a request has no time-out, on purpose: an idle keep-alive
// connection costs memory (its buffer, and under TLS its TLS state, which
// the cap bounds), not a thread, and a shutdown closes the idle ones at
// once. A client that stops mid-request holds its connection until it goes.
#include "http/asio.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/connection.hpp"
#include "http/reply_bridge.hpp"
#include "http/tls_slots.hpp"
#include "http/wire.hpp"

// g++ 12 at -O2 (seen with the aarch64 cross compiler) inlines Asio's
// coroutine-frame allocation, which takes memory from ::operator new and
// gives it back through the frame's own operator delete, and then reports
// the pair as mismatched. Asio pairs them by design: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::http {

namespace {

namespace ssl = boost::asio::ssl;
// Over the connection's own socket, which stays in the Conn: a shutdown or
// the TLS cap closes it the same way, plain or not.
using TlsStream = ssl::stream<Tcp::socket&>;

// The read buffer never grows past a full head plus one read.
constexpr size_t kReadChunk = 65536;
constexpr size_t kReadBufferMax = kHeaderLimit + kReadChunk;

// A TLS handshake record starts with this byte; anything else on a TLS port
// is taken for plain HTTP and answered as the usual Go server answers it.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::string_view kPlainOnTlsPort =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

enum class BodyEnd { Done, TooLong, Malformed, Failed };  // Malformed: answered 400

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

// The peer went, or its TLS broke: nothing to answer.
bool PeerGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor || ec == bhttp::error::partial_message ||
         ec == ssl::error::stream_truncated || ec.category() == asio::error::get_ssl_category();
}

// The bare answer to a request the connection cannot read; the caller
// closes the connection after it, whether or not the write went through.
template <class Stream>
asio::awaitable<void> WriteRawError(Stream& s, int status, std::string_view text) {
  const std::string reply = RawError(status, text);
  boost::system::error_code ignored;
  co_await asio::async_write(s, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

// Feeds the body to the parser as it arrives; the parser drops it. Only an
// unfinished chunk-size or trailer line stays in the buffer, and each such
// line is bounded.
template <class Stream>
asio::awaitable<BodyEnd> ReadBody(Stream& s, beast::flat_buffer& buf, RequestParser& parser) {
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
    const size_t n = co_await s.async_read_some(buf.prepare(room),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return BodyEnd::Failed;
    buf.commit(n);
  }
}

// Requests, one after the other, until the connection closes.
template <class Stream>
asio::awaitable<void> ServeRequests(Stream& stream, Conn& c, const ConnectionEnv& env) {
  constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buf(kReadBufferMax);
  for (;;) {
    if (*env.shutdown) break;
    boost::system::error_code ec;
    if (buf.size() == 0) {
      // Idle until the first byte of the next request arrives; from then on
      // it is a request in progress, which a shutdown lets finish.
      c.idle = true;
      if constexpr (kTls) {
        // Through the stream, never on the socket: a request whose record
        // came in the same segment as the one before already sits
        // decrypted inside the stream, and the socket shows nothing.
        env.tlsSlots->Idle(c);
        const size_t n =
            co_await stream.async_read_some(buf.prepare(beast::read_size(buf, kReadChunk)),
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buf.commit(n);
        if (!env.tlsSlots->Busy(c)) break;  // the cap closed it
      } else {
        co_await stream.async_wait(Tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    c.idle = false;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await bhttp::async_read_header(stream, buf, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await WriteRawError(stream, 431, "431 Request Header Fields Too Large");
      } else if (!PeerGone(ec)) {
        co_await WriteRawError(stream, 400, "400 Bad Request");
      }
      break;
    }
    const unsigned version = parser.version;
    const bool keepAliveWanted = parser.keep_alive();
    auto req = MakeRequest(std::move(parser.method), std::move(parser.target), version,
                           std::move(parser.headers));
    if (version >= 11 && req && !req->headers.Contains("Host")) {
      co_await WriteRawError(stream, 400, "400 Bad Request: missing required Host header");
      break;
    }
    if (!req) {
      co_await WriteRawError(stream, 400, "400 Bad Request");
      break;
    }
    if (!parser.is_done()) {
      const BodyEnd end = co_await ReadBody(stream, buf, parser);
      if (end == BodyEnd::TooLong || end == BodyEnd::Malformed) {
        co_await WriteRawError(stream, 400, "400 Bad Request");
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
      env.handler(*req, bridge.NewReply());
      auto answered = co_await bridge.Await();
      if (!answered) break;
      resp = std::move(*answered);
    }
    const auto conn = resp.Get("Connection");
    if (EqualsIgnoreCase(conn, "close")) keepAlive = false;
    if (*env.shutdown) keepAlive = false;
    const std::string head = SerializeHead(resp, *req, keepAlive);
    const std::array<asio::const_buffer, 2> wire = {
        asio::buffer(head), SendsBody(resp, *req) ? asio::buffer(resp.body) : asio::const_buffer()};
    co_await asio::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && resp.onWriteError) resp.onWriteError(WriteErrorText(c, ec));
    if (ec || !keepAlive) break;
  }
}

// Waits, idle, on the bare socket for the first byte and peeks at it,
// leaving it for the handshake; nullopt when the connection closed or a
// shutdown came.
asio::awaitable<std::optional<unsigned char>> PeekFirstByte(Conn& c, const ConnectionEnv& env) {
  c.idle = true;
  for (;;) {
    if (*env.shutdown) co_return std::nullopt;
    boost::system::error_code ec;
    co_await c.socket.async_wait(Tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    unsigned char first = 0;
    const ssize_t n = ::recv(c.socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) co_return first;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      co_return std::nullopt;
    }
  }
}

// TLS: nothing of it is made until a handshake begins, so a client that
// connects and waits costs what it costs on plain HTTP.
asio::awaitable<void> ServeTls(const std::shared_ptr<Conn>& c, const ConnectionEnv& env) {
  const auto first = co_await PeekFirstByte(*c, env);
  if (!first) co_return;
  boost::system::error_code ec;
  if (*first != kTlsHandshakeRecord) {
    c->idle = false;
    co_await asio::async_write(c->socket, asio::buffer(kPlainOnTlsPort),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  std::shared_ptr<ssl::context> context;
  try {
    if (env.tls->context) context = env.tls->context();
  } catch (const std::exception& e) {
    env.errorLog(fmt::format("TLS context: {}", e.what()));
  }
  if (!context || !env.tlsSlots->Take(c)) co_return;
  // Made after the context, so it goes first: the context owns what the
  // stream's SSL object calls back into.
  TlsStream stream(c->socket, *context);
  // Still idle while handshaking: a shutdown closes it at once, and the cap
  // may take its slot. Never a close_notify at the end either: Content-Length
  // frames every answer, and awaiting the peer's reply has no bound.
  co_await stream.async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await ServeRequests(stream, *c, env);
}

}  // namespace

Conn::Conn(Tcp::socket s, size_t h) : socket(std::move(s)), home(h) {
  // Kept from the start: once the peer has gone its address is no longer known.
  boost::system::error_code ignored;
  ends = ShowEndpoint(socket.local_endpoint(ignored)) + "->" +
         ShowEndpoint(socket.remote_endpoint(ignored));
}

asio::awaitable<void> RunConnection(std::shared_ptr<Conn> c, const ConnectionEnv& env) {
  try {
    if (env.tls) {
      co_await ServeTls(c, env);
    } else {
      co_await ServeRequests(c->socket, *c, env);
    }
  } catch (...) {
    // One connection's trouble (even running out of memory) must never take
    // the process down: the connection closes.
  }
  try {
    if (env.tlsSlots) env.tlsSlots->Give(*c);
  } catch (...) {
  }
  boost::system::error_code ignored;
  c->socket.shutdown(Tcp::socket::shutdown_send, ignored);
  c->socket.close(ignored);
  env.forget(c);
}

}  // namespace vantorel::http
