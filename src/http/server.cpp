// The server's lifecycle: listening, the I/O threads and their contexts,
// the accept loop and the graceful shutdown. The connections themselves are
// served in connection.cpp, which sees only its ConnectionEnv.
// One concern: everything here is the listener's and the I/O threads' life.
#include "http/server.hpp"

#include "http/asio.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "http/server_impl.hpp"
#include "util/cpus.hpp"

namespace vantorel::http {

// One I/O thread per two CPUs this process may run on (at least one): the
// host also runs syslog-ng, the gathering threads and the clients. With one
// on every core, a busy client took a core from an I/O thread now and then,
// and every connection on that thread waited out the time slice; with half
// the cores the exporter still answered more /healthz requests than nginx
// on the same 2-core machine, at half nginx's 99th percentile. The affinity
// mask, not the machine's core count: a container or taskset may give the
// process fewer.
unsigned IoThreadCount() { return std::max(1u, static_cast<unsigned>(util::UsableCpus() / 2)); }

// The kernel's send queue of a connection whose reader stalls grows to
// tcp_wmem's maximum (4 MiB), charged to the exporter's memory but outside
// the budget for unsent answers: an answer that fits in it leaves the
// budget at once. 256 KiB (the kernel doubles it) holds a reader that
// stopped to about 0.5 MiB instead of 3.8; a 10,000 or 100,000-row scrape
// over loopback took no longer in any format. It caps a connection at
// about 512 KiB per round trip: 50 MB/s at 10 ms, ample for a scrape.
namespace {

//
// No Nagle delay: a TLS answer goes out as several records, one write
// each, and the last short one waited for the client's delayed ACK (about
// 40 ms on a new connection). Plain answers are one write either way.
void SetUpAccepted(Tcp::socket& sock) {
  constexpr int kSendBuffer = 256 * 1024;
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
  sock.set_option(Tcp::no_delay(true), ignored);
}

}  // namespace

// Coroutines and posted work refer to the Impl by plain pointer: the
// io_context they sit in belongs to the Impl, and the Server joins the I/O
// threads before the Impl goes.
void Server::Impl::SpawnAcceptLoop() {
  // The loop contains its own failures; should one escape all the same, a
  // new loop takes over, so the listener never silently stops accepting.
  asio::co_spawn(acceptor->get_executor(), AcceptLoop(), [this](const std::exception_ptr& e) {
    if (!e) return;  // the loop ended by itself and said so
    if (!shutdown && acceptor->is_open()) {
      RestartAcceptLoop(std::chrono::milliseconds(0));
      return;
    }
    EndAccepting();
  });
}

// A new loop now, or (when that fails: out of memory) after a back-off
// that doubles up to a second. Retrying keeps the connections being served
// and the process's state; only when not even a timer to retry with can be
// had does the process end with status 1, for its supervisor to restart: a
// live process that no longer accepts is an outage that nothing reports.
void Server::Impl::RestartAcceptLoop(std::chrono::milliseconds backoff) {
  if (backoff.count() == 0) {
    try {
      SpawnAcceptLoop();
      return;
    } catch (...) {
    }
    backoff = std::chrono::milliseconds(5);
  }
  try {
    auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), backoff);
    timer->async_wait([this, timer, backoff](const boost::system::error_code&) {
      if (shutdown || !acceptor->is_open()) {
        EndAccepting();
        return;
      }
      try {
        SpawnAcceptLoop();
        return;
      } catch (...) {
      }
      RestartAcceptLoop(std::min(backoff * 2, std::chrono::milliseconds(1000)));
    });
    return;
  } catch (...) {
  }
  try {
    if (errorLog) errorLog("HTTP server: cannot restart accepting connections; exiting");
  } catch (...) {
  }
  std::_Exit(1);
}

void Server::Impl::EndAccepting() {
  util::MutexLock lock(mu);
  acceptDone = true;
  cv.NotifyAll();
}

void Server::Impl::ReportShortOfDescriptors(int err) noexcept {
  try {
    size_t open = 0;
    {
      util::MutexLock lock(mu);
      open = conns.size();
    }
    if (warningLog) {
      warningLog(
          fmt::format("accept tcp {}: {}; {} connections open; accepting again as "
                      "descriptors free up",
                      address, SysErrorText(err), open));
    }
  } catch (...) {
  }
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  // Out of descriptors is reported once per episode: an episode ends with
  // the next connection accepted.
  bool shortOfDescriptors = false;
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
        const bool system = ec.category() == boost::system::system_category();
        pause = system && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM);
        if (system && (err == EMFILE || err == ENFILE) && !shortOfDescriptors) {
          shortOfDescriptors = true;
          ReportShortOfDescriptors(err);
        }
      } else {
        backoff = std::chrono::milliseconds(0);
        shortOfDescriptors = false;
        SetUpAccepted(sock);
        auto conn = std::make_shared<Conn>(std::move(sock), home);
        {
          util::MutexLock lock(mu);
          if (shutdown) {
            conn->Close();
            continue;
          }
          conns.insert(conn);
          ++connsPerThread[home];
        }
        try {
          asio::co_spawn(conn->socket.get_executor(), RunConnection(conn, env), asio::detached);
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
  EndAccepting();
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

void Server::SetWarningLog(std::function<void(const std::string&)> log) {
  impl_->warningLog = std::move(log);
}

void Server::SetTls(TlsOptions tls) { impl_->tls = std::move(tls); }

Result<void> Server::ListenAndServe() {
  // Every failure to start listening is reported, never thrown: the caller
  // takes the listener-failure path.
  try {
    return Listen();
  } catch (const std::exception& e) {
    return Fail(fmt::format("listen tcp {}: {}", impl_->address, e.what()));
  }
}

// A context's first socket or timer sets up its reactor (epoll, eventfd,
// timerfd), which throws when out of descriptors or memory. So every
// context gets its reactor here, not when the accept loop first hands it a
// connection: there a failure would end the process.
void Server::Impl::AddContext() {
  auto ioc = std::make_unique<asio::io_context>(1);
  const Tcp::socket socket(*ioc);
  const asio::steady_timer timer(*ioc);
  iocs.push_back(std::move(ioc));
}

namespace {

// e: the code of a boost::system or std error
Error SysFail(std::string_view shown, std::string_view step, int e) {
  return Fail(fmt::format("listen tcp {}: {}: {}", shown, step, SysErrorText(e))).error();
}

}  // namespace

Result<void> Server::Impl::AddFirstContext(std::string_view shown) {
  try {
    AddContext();
  } catch (const std::system_error& e) {
    return std::unexpected(SysFail(shown, "socket", e.code().value()));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(SysFail(shown, "socket", e.code().value()));
  }
  return {};
}

// Opens, binds and listens on the first context; the acceptor is kept only
// when all of that worked and no shutdown came first.
Result<void> Server::Impl::OpenListener(const ListenEndpoint& where) {
  Tcp::endpoint ep = where.endpoint;
  const std::string& shown = where.shown;
  boost::system::error_code ec;
  Tcp::acceptor acc(iocs[0]->get_executor());
  acc.open(ep.protocol(), ec);
  if (ec && where.everywhere) {
    // No IPv6 on this host: listen on every IPv4 address instead.
    ep = Tcp::endpoint(Tcp::v4(), ep.port());
    acc.open(ep.protocol(), ec);
  }
  if (ec) return std::unexpected(SysFail(shown, "socket", ec.value()));
  if (where.everywhere && ep.protocol() == Tcp::v6()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return std::unexpected(SysFail(shown, "bind", ec.value()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(SysFail(shown, "listen", ec.value()));
  util::MutexLock lock(mu);
  if (shutdown) return {};
  acceptor.emplace(std::move(acc));
  serving = true;
  return {};
}

// The other I/O threads' contexts come after the listener, which needs a
// descriptor more: short of descriptors, fewer threads still serve.
void Server::Impl::AddContexts() {
  const unsigned n = IoThreadCount();
  try {
    while (iocs.size() < n) AddContext();
  } catch (const std::exception&) {
  }
}

// Nothing uses the listener until the accept loop starts, so a failure up
// to then can still close it from here.
Result<void> Server::Impl::Abandon(Error err) {
  {
    util::MutexLock lock(mu);
    serving = false;
    acceptDone = true;
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
  return std::unexpected(std::move(err));
}

Result<void> Server::Impl::StartIoThreads(std::string_view shown) {
  try {
    for (size_t i = 0; i < iocs.size(); ++i) {
      try {
        threads.emplace_back([ioc = iocs[i].get(), impl = this] {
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
        if (i == 0) return Abandon(SysFail(shown, "starting I/O thread", e.code().value()));
        break;
      }
    }
  } catch (const std::exception& e) {
    if (threads.empty()) return Abandon(Error{fmt::format("listen tcp {}: {}", shown, e.what())});
  }
  return {};
}

// Accepting starts once the threads are known: connections go only to
// contexts that have one.
Result<void> Server::Impl::StartAccepting(std::string_view shown) {
  {
    util::MutexLock lock(mu);
    connsPerThread.assign(threads.size(), 0);
  }
  try {
    env.handler = handler;
    env.shutdown = &shutdown;
    env.forget = [this](const std::shared_ptr<Conn>& c) { Forget(c); };
    env.errorLog = [this](std::string_view what) { ReportError(what); };
    if (tls) {
      tlsSlots.emplace(tls->maxConnections);
      env.tls = &*tls;
      env.tlsSlots = &*tlsSlots;
    }
    SpawnAcceptLoop();
  } catch (const std::exception& e) {
    return Abandon(Error{fmt::format("listen tcp {}: {}", shown, e.what())});
  }
  return {};
}

void Server::Impl::AwaitAcceptDone() {
  util::MutexLock lock(mu);
  while (!acceptDone) cv.Wait(mu);
}

Result<void> Server::Listen() {
  Impl& s = *impl_;
  if (s.shutdown) return {};
  auto resolved = ResolveListenAddress(s.address);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& shown = resolved->shown;
  if (auto r = s.AddFirstContext(shown); !r) return r;
  if (auto r = s.OpenListener(*resolved); !r) return r;
  {
    util::MutexLock lock(s.mu);
    if (!s.serving) return {};  // shut down before it began
  }
  s.AddContexts();
  if (auto r = s.StartIoThreads(shown); !r) return r;
  if (auto r = s.StartAccepting(shown); !r) return r;
  s.AwaitAcceptDone();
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
      if (c->idle) c->Close();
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
