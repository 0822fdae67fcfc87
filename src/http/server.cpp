// The server's lifecycle and its connections: listening, the accept loop,
// one coroutine per connection reading requests and writing answers in
// order, and the graceful shutdown. One file, because all of them share the
// Impl's state (connection set and its count per I/O thread, shutdown flag,
// the I/O threads and their contexts) and its lock; the wire codec, the
// request target and the listen address live apart.
#include "http/server.hpp"

#include <utility>  // before Asio: its awaitable header misses it

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/listen_address.hpp"
#include "http/request_target.hpp"
#include "http/wire.hpp"
#include "util/mutex.hpp"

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

struct Conn {
  Conn(Tcp::socket s, size_t h) : socket(std::move(s)), home(h) {
    // Kept from the start: once the peer has gone its address is no longer known.
    boost::system::error_code ignored;
    ends = ShowEndpoint(socket.local_endpoint(ignored)) + "->" +
           ShowEndpoint(socket.remote_endpoint(ignored));
  }
  Tcp::socket socket;
  const size_t home;  // the I/O thread (and context) it is served on
  std::string ends;   // local->remote
  // Waiting for the first byte of a request: a shutdown may drop it then.
  // Only touched on the connection's I/O thread.
  bool idle = true;
};

// "write tcp 127.0.0.1:9068->127.0.0.1:50000: write: broken pipe"
std::string WriteErrorText(const Conn& c, const boost::system::error_code& ec) {
  const std::string reason =
      ec.category() == boost::system::system_category() ? SysErrorText(ec.value()) : ec.message();
  return fmt::format("write tcp {}: write: {}", c.ends, reason);
}

}  // namespace

struct Server::Impl {
  Impl(std::string a, Handler h) : address(std::move(a)), handler(std::move(h)) {}

  std::string address;
  Handler handler;

  // One io_context per I/O thread, each run by its thread alone, so all
  // work for a connection (its coroutine, replies and shutdown posted from
  // elsewhere) runs on one thread, in order, without a strand. A context
  // shared by several threads hands every wake-up from one to another,
  // which cost more than half of a small request's time. The listener is on
  // the first; a new connection goes to the thread serving the fewest, the
  // first of them on a tie, so a single scraper's connection keeps to one
  // thread and the others stay cold.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::optional<Tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  util::Mutex mu;
  util::CondVar cv;
  bool serving VANTOREL_GUARDED_BY(mu) = false;
  bool acceptDone VANTOREL_GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<Conn>> conns VANTOREL_GUARDED_BY(mu);
  std::vector<size_t> connsPerThread VANTOREL_GUARDED_BY(mu);
  std::atomic<bool> shutdown{false};
  // Set before serving starts, then only read.
  std::function<void(const std::string&)> errorLog;

  // Malformed: the framing is broken (answered 400); Failed: the peer is gone.
  enum class BodyEnd { Done, TooLong, Malformed, Failed };

  void StartAccepting();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  asio::awaitable<BodyEnd> ReadBody(Conn& c, beast::flat_buffer& buf, RequestParser& parser);
  asio::awaitable<std::optional<Response>> Invoke(const Request& req, asio::any_io_executor ex);
  void Forget(const std::shared_ptr<Conn>& c) {
    util::MutexLock lock(mu);
    if (conns.erase(c) != 0) --connsPerThread[c->home];
    cv.NotifyAll();
  }
  void ReportError(std::string_view what) noexcept {
    try {
      if (errorLog) errorLog(fmt::format("HTTP I/O thread: {}; serving on", what));
    } catch (...) {
    }
  }
  size_t QuietestThread() {
    util::MutexLock lock(mu);
    return static_cast<size_t>(std::min_element(connsPerThread.begin(), connsPerThread.end()) -
                               connsPerThread.begin());
  }
};

// Coroutines and posted work refer to the Impl by plain pointer: the
// io_context they sit in belongs to the Impl, and the Server joins the I/O
// threads before the Impl goes.
void Server::Impl::StartAccepting() {
  // The loop contains its own failures; should one escape all the same, a
  // new loop takes over, so the listener never silently stops accepting.
  asio::co_spawn(acceptor->get_executor(), AcceptLoop(), [this](const std::exception_ptr& e) {
    if (e && !shutdown && acceptor->is_open()) {
      StartAccepting();
      return;
    }
    if (e) {
      util::MutexLock lock(mu);
      acceptDone = true;
      cv.NotifyAll();
    }
  });
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    boost::system::error_code ec;
    bool pause = false;
    try {
      const size_t home = QuietestThread();
      Tcp::socket sock = co_await acceptor->async_accept(
          iocs[home]->get_executor(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (shutdown || ec == asio::error::operation_aborted || !acceptor->is_open()) break;
        const int err = ec.value();
        pause = ec.category() == boost::system::system_category() &&
                (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM);
      } else {
        backoff = std::chrono::milliseconds(0);
        auto conn = std::make_shared<Conn>(std::move(sock), home);
        {
          util::MutexLock lock(mu);
          if (shutdown) {
            boost::system::error_code ignored;
            conn->socket.close(ignored);
            continue;
          }
          conns.insert(conn);
          ++connsPerThread[home];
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
  util::MutexLock lock(mu);
  acceptDone = true;
  cv.NotifyAll();
}

asio::awaitable<std::optional<Response>> Server::Impl::Invoke(const Request& req,
                                                              asio::any_io_executor ex) {
  struct Pending {
    explicit Pending(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    std::optional<Response> resp;
    bool abandoned = false;
    // The connection's thread, and whether the handler is still running on
    // it; only that thread reads or writes inHandler.
    std::thread::id owner = std::this_thread::get_id();
    bool inHandler = true;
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
  // Answered only once the response is on its way: a post that throws (out
  // of memory) leaves the reply unanswered, so its last copy still tells
  // the connection.
  Reply reply = [answer](Response r) {
    const auto& p = answer->pending;
    // Answered before the handler returned, on the connection's own
    // thread (health, landing page, favicon): no hop through the queue.
    if (std::this_thread::get_id() == p->owner && p->inHandler) {
      p->resp = std::move(r);
      answer->answered = true;
      return;
    }
    asio::post(answer->ex, [p, r = std::move(r)]() mutable {
      p->resp = std::move(r);
      p->timer.cancel();
    });
    answer->answered = true;
  };
  answer.reset();
  handler(req, std::move(reply));
  pending->inHandler = false;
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
      if (end == BodyEnd::TooLong || end == BodyEnd::Malformed) {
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
    const std::string head = SerializeHead(resp, *req, keepAlive);
    const std::array<asio::const_buffer, 2> wire = {
        asio::buffer(head), SendsBody(resp, *req) ? asio::buffer(resp.body) : asio::const_buffer()};
    co_await asio::async_write(c->socket, wire, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && resp.onWriteError) resp.onWriteError(WriteErrorText(*c, ec));
    if (ec || !keepAlive) break;
  }
}

Server::Server(std::string address, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(handler))) {}

Server::~Server() {
  impl_->shutdown = true;
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

const std::string& Server::Address() const { return impl_->address; }

void Server::SetErrorLog(std::function<void(const std::string&)> log) {
  impl_->errorLog = std::move(log);
}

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
  auto resolved = ResolveListenAddress(s.address);
  if (!resolved) return std::unexpected(resolved.error());
  Tcp::endpoint ep = resolved->endpoint;
  const std::string& shown = resolved->shown;
  boost::system::error_code ec;
  auto sysFail = [&](std::string_view step, const auto& e) {
    return Fail(fmt::format("listen tcp {}: {}: {}", shown, step, SysErrorText(e.value())));
  };
  // A context's first socket or timer sets up its reactor (epoll, eventfd,
  // timerfd), which throws when out of descriptors or memory. So every
  // context gets its reactor here, not when the accept loop first hands it
  // a connection: there a failure would end the process.
  auto addContext = [&s] {
    auto ioc = std::make_unique<asio::io_context>(1);
    const Tcp::socket socket(*ioc);
    const asio::steady_timer timer(*ioc);
    s.iocs.push_back(std::move(ioc));
  };
  try {
    addContext();
  } catch (const std::system_error& e) {
    return sysFail("socket", e.code());
  } catch (const boost::system::system_error& e) {
    return sysFail("socket", e.code());
  }
  std::optional<Tcp::acceptor> made(std::in_place, s.iocs[0]->get_executor());
  Tcp::acceptor& acc = *made;
  acc.open(ep.protocol(), ec);
  if (ec && resolved->everywhere) {
    // No IPv6 on this host: listen on every IPv4 address instead.
    ep = Tcp::endpoint(Tcp::v4(), ep.port());
    acc.open(ep.protocol(), ec);
  }
  if (ec) return sysFail("socket", ec);
  if (resolved->everywhere && ep.protocol() == Tcp::v6()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return sysFail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return sysFail("listen", ec);
  {
    util::MutexLock lock(s.mu);
    if (s.shutdown) return {};
    s.acceptor.emplace(std::move(acc));
    s.serving = true;
  }
  // The other I/O threads' contexts come after the listener, which needs a
  // descriptor more: short of descriptors, fewer threads still serve.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  try {
    while (s.iocs.size() < n) addContext();
  } catch (const std::exception&) {
  }
  // Nothing uses the listener until the accept loop starts, so a failure up
  // to then can still close it from here.
  auto abandon = [&](Error err) -> Result<void> {
    {
      util::MutexLock lock(s.mu);
      s.serving = false;
      s.acceptDone = true;
    }
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    return std::unexpected(std::move(err));
  };
  try {
    for (size_t i = 0; i < s.iocs.size(); ++i) {
      try {
        s.threads.emplace_back([ioc = s.iocs[i].get(), impl = &s] {
          // Runs until stopped, whether or not it has work. A failure that
          // escapes a handler (the accept loop's respawn, out of memory) is
          // reported and the thread goes on: it must not end the process.
          auto guard = asio::make_work_guard(*ioc);
          for (;;) {
            try {
              ioc->run();
              return;
            } catch (const std::exception& e) {
              impl->ReportError(e.what());
            } catch (...) {
              impl->ReportError("unknown exception");
            }
          }
        });
      } catch (const std::system_error& e) {
        // Fewer I/O threads still serve, each with its context; none cannot.
        if (i == 0) return abandon(sysFail("starting I/O thread", e.code()).error());
        break;
      }
    }
  } catch (const std::exception& e) {
    if (s.threads.empty()) {
      return abandon(Error{fmt::format("listen tcp {}: {}", shown, e.what())});
    }
  }
  // Accepting starts once the threads are known: connections go only to
  // contexts that have one.
  {
    util::MutexLock lock(s.mu);
    s.connsPerThread.assign(s.threads.size(), 0);
  }
  try {
    s.StartAccepting();
  } catch (const std::exception& e) {
    return abandon(Error{fmt::format("listen tcp {}: {}", shown, e.what())});
  }
  util::MutexLock lock(s.mu);
  while (!s.acceptDone) s.cv.Wait(s.mu);
  return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    util::MutexLock lock(s.mu);
    s.shutdown = true;
    if (!s.serving) {
      s.acceptDone = true;
      s.cv.NotifyAll();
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
  util::MutexLock lock(s.mu);
  while (!s.conns.empty()) {
    if (!s.cv.WaitUntil(s.mu, deadline) && !s.conns.empty()) {
      return Fail(ErrorCode::DeadlineExceeded, std::string(kDeadlineExceeded));
    }
  }
  return {};
}

}  // namespace vantorel::http
