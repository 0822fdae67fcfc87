#include "http/server.hpp"

#include <utility>  // before Asio: its awaitable header misses it

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantorel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request headers up to 1 MiB, plus the slack a line reader needs.
constexpr size_t kHeaderLimit = (size_t{1} << 20) + 4096;
// A chunk-size line or a trailer line longer than this is refused, as the
// usual Go-style server does: it is the only part of a body that must be held.
constexpr size_t kChunkLineLimit = 4096;
// The read buffer never grows past a full head plus one read.
constexpr size_t kReadChunk = 65536;
constexpr size_t kReadBufferMax = kHeaderLimit + kReadChunk;

std::string ShowEndpoint(const tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {
    // Kept from the start: once the peer has gone its address is no longer known.
    boost::system::error_code ignored;
    ends = ShowEndpoint(socket.local_endpoint(ignored)) + "->" +
           ShowEndpoint(socket.remote_endpoint(ignored));
  }
  tcp::socket socket;
  std::string ends;  // local->remote
  // Waiting for the first byte of a request: a shutdown may drop it then.
  // Only touched on the connection's strand.
  bool idle = true;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return Fail("invalid URL escape");
      const int hi = HexVal(s[i + 1]);
      const int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Keeps the request line and headers in plain strings (the stock parser's
// header container refuses single values over 64 KiB by throwing) and
// drops the body as it arrives, so no body is ever held. Trailer fields are
// not kept either.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  HeaderList headers;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       boost::system::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    if (is_header_done()) return;  // a trailer
    headers.Add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Follows the chunked framing of a request body ahead of the parser, which
// only sees a chunk-size or trailer line once it is whole, to refuse any
// such line longer than the limit, whether it arrives in pieces or at once.
// Malformed framing is left for the parser to reject.
class ChunkLineCheck {
 public:
  // False once a line has run past the limit.
  bool Scan(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && state_ != State::Done; ++i) {
      if (state_ == State::Data) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - i));
        left_ -= take;
        i += take - 1;
        if (left_ == 0) {
          state_ = State::Size;
          closingData_ = true;
        }
        continue;
      }
      const char c = bytes[i];
      if (c != '\n') {
        if (++line_ > kChunkLineLimit) return false;
        if (state_ == State::Size && !sizeEnded_) ReadSizeDigit(c);
        lastCR_ = c == '\r';
        continue;
      }
      const bool empty = line_ == 0 || (line_ == 1 && lastCR_);
      if (state_ == State::Size) {
        if (closingData_ && empty) {
          closingData_ = false;  // the line end after a chunk's data
        } else if (overflow_) {
          state_ = State::Done;
        } else if (size_ == 0) {
          state_ = State::Trailer;
        } else {
          state_ = State::Data;
          left_ = size_;
        }
        size_ = 0;
        sizeEnded_ = false;
      } else if (empty) {
        state_ = State::Done;  // end of the trailers
      }
      line_ = 0;
      lastCR_ = false;
    }
    return true;
  }

 private:
  void ReadSizeDigit(char c) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) {
      sizeEnded_ = true;
      return;
    }
    if (size_ >> 60) overflow_ = true;
    size_ = size_ << 4 | static_cast<uint64_t>(d);
  }

  enum class State { Size, Data, Trailer, Done };
  State state_ = State::Size;
  uint64_t size_ = 0;  // of the chunk whose size line is being read
  uint64_t left_ = 0;  // data bytes of the current chunk still to come
  size_t line_ = 0;    // bytes of the current line so far
  bool lastCR_ = false;
  bool sizeEnded_ = false;
  bool overflow_ = false;
  bool closingData_ = false;
};

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string Serialize(const Response& r, const Request& req, bool keepAlive) {
  std::string out;
  out.reserve(r.body.size() + 256);
  const std::string_view text = StatusText(r.status);
  out += fmt::format("HTTP/1.{} {} {}\r\n", req.version == 10 ? 0 : 1, r.status,
                     text.empty() ? "status code " + std::to_string(r.status) : std::string(text));
  for (const auto& [k, v] : r.headers) {
    if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Connection") ||
        EqualsIgnoreCase(k, "Date")) {
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!keepAlive && req.version >= 11) out += "Connection: close\r\n";
  if (keepAlive && req.version == 10) out += "Connection: keep-alive\r\n";
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  if (BodyAllowed(r.status)) out += fmt::format("Content-Length: {}\r\n", r.body.size());
  out += "\r\n";
  if (req.method != "HEAD" && BodyAllowed(r.status)) out += r.body;
  return out;
}

// "write tcp 127.0.0.1:9068->127.0.0.1:50000: write: broken pipe"
std::string WriteErrorText(const Conn& c, const boost::system::error_code& ec) {
  const std::string reason =
      ec.category() == boost::system::system_category() ? SysErrorText(ec.value()) : ec.message();
  return fmt::format("write tcp {}: write: {}", c.ends, reason);
}

// The bare replies the connection itself sends for requests it cannot read.
std::string RawError(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n{}",
      status, StatusText(status), text);
}

}  // namespace

Result<Request> MakeRequest(std::string method, std::string target, unsigned version,
                            HeaderList headers) {
  Request r;
  r.method = std::move(method);
  r.version = version;
  r.headers = std::move(headers);
  r.target = target;
  if (target.empty()) return Fail("empty url");
  if (target == "*") {
    r.path = "*";
    r.rawPath = "*";
    return r;
  }
  std::string_view t = target;
  if (r.method == "CONNECT" && t[0] != '/') {
    // Authority form: a host and port, no path.
    return r;
  }
  if (t[0] != '/') {
    // Absolute form: scheme "://" authority path.
    const size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return Fail("invalid URI for request");
    t.remove_prefix(scheme + 3);
    const size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  const size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery.assign(t.substr(q + 1));
  r.rawPath.assign(rawPath);
  auto decoded = Unescape(rawPath);
  if (!decoded) return std::unexpected(decoded.error());
  r.path = std::move(*decoded);
  return r;
}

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
    if (close + 1 != colon) return bad("missing port in address");
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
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
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 1u << 30);
  }
  if (neg && n > 0) return Fail(fmt::format("listen tcp: address {}: invalid port", port));
  if (n > 0xFFFF) return Fail(fmt::format("listen tcp: address {}: invalid port", port));
  return ListenAddress{host, static_cast<uint16_t>(n)};
}

struct Server::Impl {
  Impl(std::string a, Handler h) : address(std::move(a)), handler(std::move(h)) {}

  std::string address;
  Handler handler;

  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool acceptDone = false;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::atomic<bool> shutdown{false};

  enum class BodyEnd { Done, TooLong, Failed };

  void StartAccepting();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  asio::awaitable<BodyEnd> ReadBody(Conn& c, beast::flat_buffer& buf, RequestParser& parser);
  asio::awaitable<std::optional<Response>> Invoke(const Request& req, asio::any_io_executor ex);
  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

// Coroutines and posted work refer to the Impl by plain pointer: the
// io_context they sit in belongs to the Impl, and the Server joins the I/O
// threads before the Impl goes.
void Server::Impl::StartAccepting() {
  // The loop contains its own failures; should one escape all the same, a
  // new loop takes over, so the listener never silently stops accepting.
  asio::co_spawn(acceptor->get_executor(), AcceptLoop(), [this](std::exception_ptr e) {
    if (e && !shutdown && acceptor->is_open()) {
      StartAccepting();
      return;
    }
    if (e) {
      std::lock_guard lock(mu);
      acceptDone = true;
      cv.notify_all();
    }
  });
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    boost::system::error_code ec;
    bool pause = false;
    try {
      tcp::socket sock = co_await acceptor->async_accept(
          asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (shutdown || ec == asio::error::operation_aborted || !acceptor->is_open()) break;
        const int err = ec.value();
        pause = ec.category() == boost::system::system_category() &&
                (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM);
      } else {
        backoff = std::chrono::milliseconds(0);
        auto conn = std::make_shared<Conn>(std::move(sock));
        {
          std::lock_guard lock(mu);
          if (shutdown) {
            boost::system::error_code ignored;
            conn->socket.close(ignored);
            continue;
          }
          conns.insert(conn);
        }
        try {
          asio::co_spawn(conn->socket.get_executor(), Session(conn), asio::detached);
        } catch (...) {
          Forget(conn);
          throw;
        }
      }
    } catch (...) {
      // Out of memory for this connection: it is dropped (its socket closes
      // with it), the loop goes on.
      pause = true;
    }
    if (pause) {
      // Out of descriptors or memory: back off and try again; the listener stays.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      try {
        asio::steady_timer t(co_await asio::this_coro::executor, backoff);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } catch (...) {
      }
    }
  }
  std::lock_guard lock(mu);
  acceptDone = true;
  cv.notify_all();
}

asio::awaitable<std::optional<Response>> Server::Impl::Invoke(const Request& req,
                                                              asio::any_io_executor ex) {
  struct Pending {
    explicit Pending(asio::any_io_executor e) : timer(e) {}
    asio::steady_timer timer;
    std::optional<Response> resp;
    bool abandoned = false;
  };
  // Shared by the copies of the Reply: if the last copy goes without having
  // been called (the handler failed on the way), the connection is told, so
  // it closes instead of waiting for ever.
  struct Answer {
    Answer(std::shared_ptr<Pending> p, asio::any_io_executor e)
        : pending(std::move(p)), ex(std::move(e)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
      if (answered) return;
      try {
        asio::post(ex, [p = pending] {
          p->abandoned = true;
          p->timer.cancel();
        });
      } catch (...) {
      }
    }
    std::shared_ptr<Pending> pending;
    asio::any_io_executor ex;
    bool answered = false;
  };
  auto pending = std::make_shared<Pending>(ex);
  pending->timer.expires_at(asio::steady_timer::time_point::max());
  auto answer = std::make_shared<Answer>(pending, ex);
  Reply reply = [answer](Response r) {
    asio::post(answer->ex, [p = answer->pending, r = std::move(r)]() mutable {
      p->resp = std::move(r);
      p->timer.cancel();
    });
    answer->answered = true;
  };
  answer.reset();
  handler(req, std::move(reply));
  while (!pending->resp && !pending->abandoned) {
    boost::system::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(pending->resp);
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> c) {
  try {
    co_await Serve(c);
  } catch (...) {
    // One connection's trouble (even running out of memory) must never take
    // the process down: the connection closes.
  }
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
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
        if (!lines.Scan(std::string_view(data + checked, buf.size() - checked))) {
          co_return BodyEnd::TooLong;
        }
      }
      checked = buf.size();
    }
    if (buf.size() > 0) {
      boost::system::error_code ec;
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      checked -= used;
      if (ec && ec != bhttp::error::need_more) co_return BodyEnd::Failed;
      if (parser.is_done()) co_return BodyEnd::Done;
      if (used > 0 && !ec) continue;
      if (buf.size() >= buf.max_size()) co_return BodyEnd::TooLong;
    }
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
      co_await c->socket.async_wait(tcp::socket::wait_read,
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
      std::string reply;
      if (ec == bhttp::error::header_limit) {
        reply = RawError(431, "431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != asio::error::bad_descriptor && ec != bhttp::error::partial_message) {
        reply = RawError(400, "400 Bad Request");
      }
      if (!reply.empty()) {
        co_await asio::async_write(c->socket, asio::buffer(reply),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    const unsigned version = parser.version;
    const bool keepAliveWanted = parser.keep_alive();
    auto req = MakeRequest(std::move(parser.method), std::move(parser.target), version,
                           std::move(parser.headers));
    if (version >= 11 && req && !req->headers.Contains("Host")) {
      const std::string reply = RawError(400, "400 Bad Request: missing required Host header");
      co_await asio::async_write(c->socket, asio::buffer(reply),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (!req) {
      const std::string reply = RawError(400, "400 Bad Request");
      co_await asio::async_write(c->socket, asio::buffer(reply),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (!parser.is_done()) {
      const BodyEnd end = co_await ReadBody(*c, buf, parser);
      if (end == BodyEnd::TooLong) {
        const std::string reply = RawError(400, "400 Bad Request");
        co_await asio::async_write(c->socket, asio::buffer(reply),
                                   asio::redirect_error(asio::use_awaitable, ec));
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
      auto answered = co_await Invoke(*req, ex);
      if (!answered) break;
      resp = std::move(*answered);
    }
    const auto conn = resp.Get("Connection");
    if (EqualsIgnoreCase(conn, "close")) keepAlive = false;
    if (shutdown) keepAlive = false;
    const std::string wire = Serialize(resp, *req, keepAlive);
    co_await asio::async_write(c->socket, asio::buffer(wire),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec && resp.onWriteError) resp.onWriteError(WriteErrorText(*c, ec));
    if (ec || !keepAlive) break;
  }
}

Server::Server(std::string address, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(handler))) {}

Server::~Server() {
  impl_->shutdown = true;
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

const std::string& Server::Address() const { return impl_->address; }

Result<void> Server::ListenAndServe() {
  // Every failure to start listening is reported, never thrown: the caller
  // takes the listener-failure path.
  try {
    return Listen();
  } catch (const std::exception& e) {
    return Fail(fmt::format("listen tcp {}: {}", impl_->address, e.what()));
  }
}

Result<void> Server::Listen() {
  Impl& s = *impl_;
  if (s.shutdown) return {};
  auto split = SplitListenAddress(s.address);
  if (!split) return std::unexpected(split.error());
  boost::system::error_code ec;
  tcp::endpoint ep;
  std::string shown;  // the address as the errors print it
  if (split->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), split->port);
    shown = fmt::format(":{}", split->port);
  } else {
    auto ip = asio::ip::make_address(split->host, ec);
    if (ec) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(split->host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return Fail(fmt::format("listen tcp: lookup {}: no such host", split->host));
      }
      // Prefer an IPv4 address, as the usual resolver order for listening does.
      const addrinfo* pick = res;
      for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          pick = a;
          break;
        }
      }
      if (pick->ai_family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, 4);
        ip = asio::ip::address_v4(b);
      } else {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, 16);
        ip = asio::ip::address_v6(b);
      }
      freeaddrinfo(res);
    }
    ep = tcp::endpoint(ip, split->port);
    shown = ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), split->port)
                       : fmt::format("{}:{}", ip.to_string(), split->port);
  }
  auto sysFail = [&](std::string_view step, const auto& e) {
    return Fail(fmt::format("listen tcp {}: {}: {}", shown, step, SysErrorText(e.value())));
  };
  // The first socket also sets up the reactor (epoll, eventfd, timerfd): out of
  // descriptors or memory, that throws.
  std::optional<tcp::acceptor> made;
  try {
    made.emplace(asio::make_strand(s.ioc));
  } catch (const std::system_error& e) {
    return sysFail("socket", e.code());
  } catch (const boost::system::system_error& e) {
    return sysFail("socket", e.code());
  }
  tcp::acceptor& acc = *made;
  acc.open(ep.protocol(), ec);
  if (ec && split->host.empty()) {
    // No IPv6 on this host: listen on every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), split->port);
    acc.open(ep.protocol(), ec);
  }
  if (ec) return sysFail("socket", ec);
  if (split->host.empty() && ep.protocol() == tcp::v6()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return sysFail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return sysFail("listen", ec);
  {
    std::lock_guard lock(s.mu);
    if (s.shutdown) return {};
    s.acceptor.emplace(std::move(acc));
    s.serving = true;
  }
  // Nothing runs the io_context until the first I/O thread starts, so a
  // failure up to then can still close the listener from here.
  auto abandon = [&](Error err) -> Result<void> {
    {
      std::lock_guard lock(s.mu);
      s.serving = false;
      s.acceptDone = true;
    }
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    return std::unexpected(std::move(err));
  };
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  try {
    s.StartAccepting();
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        s.ioc.get_executor());
    for (unsigned i = 0; i < n; ++i) {
      try {
        s.threads.emplace_back([impl = impl_.get(), guard] { impl->ioc.run(); });
      } catch (const std::system_error& e) {
        // Fewer I/O threads still serve; none cannot.
        if (i == 0) return abandon(sysFail("starting I/O thread", e.code()).error());
        break;
      }
    }
  } catch (const std::exception& e) {
    if (s.threads.empty()) {
      return abandon(Error{fmt::format("listen tcp {}: {}", shown, e.what())});
    }
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.acceptDone; });
  return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(s.mu);
    s.shutdown = true;
    if (!s.serving) {
      s.acceptDone = true;
      s.cv.notify_all();
      return {};
    }
    conns.assign(s.conns.begin(), s.conns.end());
  }
  asio::post(s.acceptor->get_executor(), [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
  });
  for (auto& c : conns) {
    asio::post(c->socket.get_executor(), [c] {
      if (c->idle) {
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
        c->socket.close(ignored);
      }
    });
  }
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); })) {
    return Fail(std::string(kDeadlineExceeded));
  }
  return {};
}

}  // namespace vantorel::http
