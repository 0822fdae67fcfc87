#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace {
// While set, every allocation on this thread fails, as when memory runs out
// (for a post from a handler's thread).
thread_local bool tFailAllocations = false;

void* Allocate(std::size_t n) noexcept {
  if (tFailAllocations) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vantorel::http {
namespace {

using namespace std::chrono_literals;
using vantorel::testing::Connect;
using vantorel::testing::FreePort;
using vantorel::testing::HttpRaw;
using vantorel::testing::WaitForPort;

int Dial(int port) {
  const int fd = Connect(port, 5);
  EXPECT_GE(fd, 0);
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until the peer closes or the text holds `count` "HTTP/1." status lines
// with complete bodies (all test bodies here are short and end in "!").
std::string ReadUntil(int fd, const std::string& marker, int count) {
  std::string data;
  char buf[4096];
  for (;;) {
    int seen = 0;
    for (size_t p = data.find(marker); p != std::string::npos; p = data.find(marker, p + 1)) ++seen;
    if (seen >= count) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Opened once; every waiter then goes on.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h) {
    port_ = FreePort();
    server_ = std::make_unique<Server>("127.0.0.1:" + std::to_string(port_),
                                       [this, h](const Request& req, Reply reply) {
                                         {
                                           std::lock_guard lock(mu_);
                                           ++arrivals_;
                                         }
                                         arrived_.notify_all();
                                         h(req, std::move(reply));
                                       });
    serve_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    ASSERT_TRUE(WaitForPort(port_));
  }
  // Waits until the handler has been called n times in all.
  void AwaitArrivals(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(arrived_.wait_for(lock, 10s, [&] { return arrivals_ >= n; }));
  }
  // Handler threads reply later; they are joined before the server goes.
  void Later(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    workers_.emplace_back(std::move(fn));
  }
  void JoinWorkers() {
    std::vector<std::thread> ws;
    {
      std::lock_guard lock(mu_);
      ws.swap(workers_);
    }
    for (auto& w : ws) w.join();
  }
  void TearDown() override {
    release_.Open();
    JoinWorkers();
    if (server_) {
      (void)server_->Shutdown(std::chrono::steady_clock::now() + 1s);
      serve_.join();
      server_.reset();
    }
  }
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  Result<void> result_;
  Gate release_;  // lets held handlers reply
  std::mutex mu_;
  std::condition_variable arrived_;
  int arrivals_ = 0;  // guarded by mu_
  std::vector<std::thread> workers_;
};

Handler Echo() {
  return [](const Request& req, Reply reply) {
    Response r;
    r.Set("Content-Type", "text/plain");
    r.body = req.method + " " + req.path + "!";
    reply(std::move(r));
  };
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  // The first reply comes late from another thread; the second at once.
  Start([this](const Request& req, Reply reply) {
    Response r;
    r.body = req.path + "!";
    if (req.path == "/slow") {
      Later([reply = std::move(reply), r]() mutable { reply(std::move(r)); });
    } else {
      reply(std::move(r));
    }
  });
  const int fd = Dial(port_);
  SendAll(fd, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\nGET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string out = ReadUntil(fd, "!", 2);
  ::close(fd);
  const size_t slow = out.find("/slow!");
  const size_t fast = out.find("/fast!");
  ASSERT_NE(slow, std::string::npos) << out;
  ASSERT_NE(fast, std::string::npos) << out;
  EXPECT_LT(slow, fast);
  EXPECT_NE(out.find("Date: "), std::string::npos);
}

TEST_F(ServerTest, BodiesAreDroppedAndConnectionKept) {
  Start(Echo());
  const int fd = Dial(port_);
  const std::string big(3 << 20, 'x');
  SendAll(fd, "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big.size()) +
                  "\r\n\r\n" + big + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string out = ReadUntil(fd, "!", 2);
  ::close(fd);
  EXPECT_NE(out.find("POST /up!"), std::string::npos);
  EXPECT_NE(out.find("GET /next!"), std::string::npos);
}

TEST_F(ServerTest, HeadHasHeadersOnly) {
  Start(Echo());
  const auto r = HttpRaw(port_, "HEAD /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "8");  // "HEAD /x!"
  EXPECT_EQ(r.body, "");
}

TEST_F(ServerTest, MalformedAndHugeRequestsCloseTheirConnectionOnly) {
  Start(Echo());
  auto bad = HttpRaw(port_, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "400 Bad Request");
  EXPECT_EQ(bad.Header("Connection"), "close");

  const std::string huge((1 << 20) + 8192, 'a');
  auto big = HttpRaw(port_, "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + huge + "\r\n\r\n");
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(big.body, "431 Request Header Fields Too Large");

  auto noHost = HttpRaw(port_, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(noHost.status, 400);

  auto badEscape = HttpRaw(port_, "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(badEscape.status, 400);

  // Headers just under the limit are fine.
  const std::string large((1 << 20) - 200, 'b');
  auto ok = HttpRaw(
      port_, "GET /ok HTTP/1.1\r\nHost: a\r\nX-Big: " + large + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "GET /ok!");
}

TEST_F(ServerTest, AsteriskTarget) {
  Start(Echo());
  auto opt = HttpRaw(port_, "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.body, "");
  auto get = HttpRaw(port_, "GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.Header("Connection"), "close");
  EXPECT_EQ(get.body, "");
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAlive) {
  Start(Echo());
  auto r = HttpRaw(port_, "GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body, "GET /old!");
}

TEST_F(ServerTest, ShutdownClosesIdleAndWaitsForActive) {
  Start([this](const Request& req, Reply reply) {
    Later([this, reply = std::move(reply), path = req.path]() mutable {
      if (path == "/slow") release_.Wait();
      Response r;
      r.body = path + "!";
      reply(std::move(r));
    });
  });
  const int idle = Dial(port_);
  const int busy = Dial(port_);
  SendAll(busy, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  AwaitArrivals(1);
  // The request finishes while the shutdown waits: once the idle connection
  // has been closed, the shutdown is under way.
  std::thread releaser([&] {
    char c;
    EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed by the server
    release_.Open();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = server_->Shutdown(std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  releaser.join();
  // The request in progress got its answer, with the connection closed after it.
  const std::string out = ReadUntil(busy, "!", 1);
  EXPECT_NE(out.find("/slow!"), std::string::npos);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  ::close(idle);
  ::close(busy);
  JoinWorkers();
  serve_.join();
  EXPECT_TRUE(result_.has_value());  // the "closed" outcome
  server_.reset();
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  Start([this](const Request&, Reply reply) {
    Later([this, reply = std::move(reply)]() mutable {
      release_.Wait();
      reply(Response{});
    });
  });
  const int busy = Dial(port_);
  SendAll(busy, "GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n");
  AwaitArrivals(1);
  auto r = server_->Shutdown(std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::DeadlineExceeded);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  release_.Open();
  JoinWorkers();
  ::close(busy);
}

TEST_F(ServerTest, WriteFailureReachesTheResponse) {
  std::promise<std::string> seen;
  Start([&](const Request&, Reply reply) {
    Response r;
    r.body.assign(32 << 20, 'x');  // far more than the socket buffers hold
    r.onWriteError = [&](const std::string& err) { seen.set_value(err); };
    reply(std::move(r));
  });
  const int fd = Dial(port_);
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  char first;
  ASSERT_EQ(::recv(fd, &first, 1, 0), 1);  // the answer is on its way
  linger lg{1, 0};                         // reset, not a clean close
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const std::string err = got.get();
  EXPECT_TRUE(err.starts_with("write tcp 127.0.0.1:" + std::to_string(port_) + "->127.0.0.1:"))
      << err;
}

TEST_F(ServerTest, ChunkedBodiesAreReadWithBoundedLines) {
  Start(Echo());
  const std::string longLine(5000, 'a');
  const std::string manyTrailers = [] {
    std::string t;
    while (t.size() < (2u << 20)) t += "X-T: v\r\n";
    return t;
  }();
  struct Case {
    std::string name;
    std::string body;  // after the head of a chunked POST
    int status;        // 200, or 400 with the connection closed
  } const cases[] = {
      {"chunks and trailers", "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", 200},
      {"large chunk data", "100000\r\n" + std::string(0x100000, 'z') + "\r\n0\r\n\r\n", 200},
      {"chunk-size line never ends", "1" + std::string(8 << 20, '0'), 400},
      {"chunk extension over the line limit", "5;" + longLine + "\r\nhello\r\n0\r\n\r\n", 400},
      {"trailer line over the line limit", "0\r\nX-Long: " + longLine + "\r\n\r\n", 400},
      {"trailer that never ends", "0\r\n" + manyTrailers, 400},
      {"chunk size not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk data longer than its size", "3\r\nhello\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const int fd = Dial(port_);
    std::thread sender([&] {
      SendAll(fd, "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body +
                      "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    });
    // Read while the body is still going out: a refusal comes before its end.
    const std::string out =
        c.status == 200 ? ReadUntil(fd, "!", 2) : ReadUntil(fd, "400 Bad Request", 2);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    if (c.status == 200) {
      EXPECT_NE(out.find("POST /up!"), std::string::npos) << c.name;
      EXPECT_NE(out.find("GET /next!"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << out;
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_EQ(out.find("/next!"), std::string::npos) << c.name;
    }
  }
  // The server is still there for others.
  EXPECT_EQ(HttpRaw(port_, "GET /after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").body,
            "GET /after!");
}

TEST_F(ServerTest, ChunkLinesEndOnlyAtCarriageReturnLineFeed) {
  // As the parser ends them: a bare line feed must not cut an endless line
  // into short ones, nor leave the parser waiting for a line end that never
  // comes. Nothing follows the body and the connection stays open: only the
  // line check can refuse these, well before the read buffer is full.
  Start(Echo());
  const std::string shortLines = [] {
    std::string t;
    while (t.size() < 100000) t += std::string(99, 'x') + "\n";
    return t;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"chunk-size line of bare line feeds", "1;" + shortLines},
      {"trailer lines of bare line feeds", "0\r\n" + shortLines},
      {"chunk-size line ended by a bare line feed", "5\nhello"},
      {"chunk data ended by a bare line feed", "5\r\nhello\n"},
      {"trailer line ended by a bare line feed", "0\r\nX-T: v\n"},
      {"trailer section ended by a bare line feed", "0\r\nX-T: v\r\n\n"},
  };
  for (const auto& [name, body] : cases) {
    const int fd = Dial(port_);
    std::thread sender([&, fd] {
      SendAll(fd, "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    });
    const std::string out = ReadUntil(fd, "\n", 1 << 20);  // to the close
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << name << ": " << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << name;
  }
}

TEST_F(ServerTest, LastChunkArrivingInPiecesIsReadWhole) {
  // Beast's parser asserts when it looks a second time at a last chunk that
  // is shorter than five bytes; the server must never hand it one.
  Start(Echo());
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // the body, each piece read on its own
    bool valid;                       // answered, else 400 and the connection closes
  } const cases[] = {
      {"empty body, line end apart", {"0\r\n", "\r", "\n"}, true},
      {"trailer a byte at a time", {"0\r\n", "X", "-", "T: v\r\n", "\r", "\n"}, true},
      {"malformed trailer", {"0\r\n", "\r", "X\r\n\r\n"}, false},
  };
  for (const auto& c : cases) {
    const int fd = Dial(port_);
    SendAll(fd, "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const auto& piece : c.pieces) {
      std::this_thread::sleep_for(20ms);
      SendAll(fd, piece);
    }
    SendAll(fd, "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string out = ReadUntil(fd, "!", 2);
    ::close(fd);
    if (c.valid) {
      EXPECT_NE(out.find("POST /up!"), std::string::npos) << c.name << ": " << out;
      EXPECT_NE(out.find("GET /next!"), std::string::npos) << c.name << ": " << out;
    } else {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << out;
      EXPECT_EQ(out.find("/next!"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(HttpRaw(port_, "GET /after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").body,
            "GET /after!");
}

TEST_F(ServerTest, HandlerFailuresCloseTheirConnectionOnly) {
  Start([](const Request& req, Reply reply) {
    if (req.path == "/throw") throw std::bad_alloc();
    if (req.path == "/drop") return;  // the reply goes unanswered
    Response r;
    r.body = req.path + "!";
    reply(std::move(r));
  });
  for (const std::string path : {"/throw", "/drop"}) {
    const int fd = Dial(port_);
    SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << path;  // closed, not left hanging
    ::close(fd);
  }
  EXPECT_EQ(HttpRaw(port_, "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").body,
            "/ok!");
}

TEST_F(ServerTest, AReplyThatCannotBePostedClosesItsConnection) {
  Start([this](const Request& req, Reply reply) {
    if (req.path != "/lost") return Echo()(req, std::move(reply));
    Later([reply] {
      Response r;
      r.body = "lost!";
      tFailAllocations = true;
      try {
        reply(std::move(r));
      } catch (const std::bad_alloc&) {
      }
      tFailAllocations = false;
      // The reply goes unanswered with this copy of it.
    });
  });
  const int fd = Dial(port_);
  SendAll(fd, "GET /lost HTTP/1.1\r\nHost: a\r\n\r\n");
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed, not left waiting
  ::close(fd);
  EXPECT_EQ(HttpRaw(port_, "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").body,
            "GET /ok!");
}

TEST_F(ServerTest, ShutdownAnswersARequestWhoseHeadIsStillArriving) {
  Start(Echo());
  const int idle = Dial(port_);
  const int partial = Dial(port_);
  SendAll(partial, "GET /late HTTP/1.1\r\nHo");
  // Nothing outside the server shows that it has read these bytes: a pause
  // lets it.
  std::this_thread::sleep_for(100ms);
  // The rest of the head comes once the shutdown is under way, which the
  // idle connection's close shows (no byte sent: idle, closed at once).
  std::thread rest([&] {
    char c;
    EXPECT_EQ(::recv(idle, &c, 1, 0), 0);
    SendAll(partial, "st: a\r\n\r\n");
  });
  auto r = server_->Shutdown(std::chrono::steady_clock::now() + 1s);
  rest.join();
  EXPECT_TRUE(r.has_value());
  const std::string out = ReadUntil(partial, "!", 1);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("GET /late!"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  ::close(idle);
  ::close(partial);
  serve_.join();
  server_.reset();
}

TEST(ServerLifecycle, ShutdownBeforeServeReturnsClosedAtOnce) {
  Server s("127.0.0.1:" + std::to_string(FreePort()), Echo());
  EXPECT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s).has_value());
  EXPECT_TRUE(s.ListenAndServe().has_value());
}

TEST(ServerLifecycle, AddressInUse) {
  const int port = FreePort();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Server s("127.0.0.1:" + std::to_string(port), Echo());
  auto r = s.ListenAndServe();
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace vantorel::http
