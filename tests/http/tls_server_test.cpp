// The server under TLS, with libssl as the client so that records and
// segments are under the test's control. The CA and the server certificate
// are made at test time in a temporary folder.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "http/server.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace vantorel::http {
namespace {

using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
using vantorel::testing::FreePort;
using vantorel::testing::WaitForPort;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The test certificates, made once.
const vantorel::testing::TestCertsFolder& Certs() {
  static const vantorel::testing::TestCertsFolder certs;
  return certs;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ClientContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Verifies the server against the test CA; one TLS version only.
ClientContext NewClientContext(int version) {
  ClientContext ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_load_verify_locations(ctx.get(), Certs().File("ca.crt").c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// One blocking TLS connection; reads give up after the socket's time-out.
class Client {
 public:
  Client(int port, SSL_CTX* ctx, int timeoutSeconds = 5)
      : fd_(vantorel::testing::Connect(port, timeoutSeconds)), ssl_(SSL_new(ctx)) {
    if (fd_ < 0) return;
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    handshaken_ = SSL_connect(ssl_) == 1;
  }
  ~Client() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool handshaken() const { return handshaken_; }
  std::string Version() const { return SSL_get_version(ssl_); }
  int fd() const { return fd_; }

  bool Write(std::string_view s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Reads until `count` answers have come whole (each body is "ok!"), the
  // peer closes, or the read times out.
  std::string Read(int count) {
    std::string data;
    char buf[4096];
    for (;;) {
      int seen = 0;
      for (size_t p = data.find("ok!"); p != std::string::npos; p = data.find("ok!", p + 1)) {
        ++seen;
      }
      if (seen >= count) return data;
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  bool Get() { return Write(kGet) && Read(1).starts_with("HTTP/1.1 200 OK\r\n"); }
  // The server closed the connection (a read ends without data and without
  // timing out).
  bool Closed() {
    char c = 0;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, &c, 1);
    if (n > 0) return false;
    const int err = SSL_get_error(ssl_, n);
    return !(err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && errno == EAGAIN));
  }

 private:
  int fd_;
  SSL* ssl_;
  bool handshaken_ = false;
};

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // writes to connections the server closed
    ASSERT_EQ(Certs().error, "");
    context_ = std::make_shared<ssl::context>(ssl::context::tls_server);
    context_->use_certificate_chain_file(Certs().File("server.crt"));
    context_->use_private_key_file(Certs().File("server.key"), ssl::context::pem);
  }

  void Start(size_t maxConnections = 1024) {
    port_ = FreePort();
    server_ = std::make_unique<Server>("127.0.0.1:" + std::to_string(port_),
                                       [](const Request&, Reply reply) {
                                         Response r;
                                         r.body = "ok!";
                                         reply(std::move(r));
                                       });
    server_->SetErrorLog([this](const std::string& line) {
      std::lock_guard lock(mu_);
      errors_.push_back(line);
    });
    TlsOptions tls;
    tls.context = [this]() -> std::shared_ptr<ssl::context> {
      switch (provider_.load()) {
        case Provider::Null:
          return nullptr;
        case Provider::Throws:
          throw std::runtime_error("no key");
        case Provider::Good:
          break;
      }
      return context_;
    };
    tls.maxConnections = maxConnections;
    server_->SetTls(std::move(tls));
    serve_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    ASSERT_TRUE(WaitForPort(port_));
  }

  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 1s);
    serve_.join();
    EXPECT_TRUE(result_.has_value());
  }

  enum class Provider { Good, Null, Throws };
  std::atomic<Provider> provider_{Provider::Good};
  std::shared_ptr<ssl::context> context_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  Result<void> result_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(TlsServerTest, AnswersOverTls12And13) {
  Start();
  for (const auto& [version, name] :
       {std::pair{TLS1_2_VERSION, "TLSv1.2"}, std::pair{TLS1_3_VERSION, "TLSv1.3"}}) {
    SCOPED_TRACE(name);
    auto ctx = NewClientContext(version);
    Client c(port_, ctx.get());
    ASSERT_TRUE(c.handshaken());
    EXPECT_EQ(c.Version(), name);
    // Keep-alive: the same connection answers twice.
    EXPECT_TRUE(c.Get());
    EXPECT_TRUE(c.Get());
  }
}

// Two requests as two TLS records in one TCP segment: the second sits
// decrypted inside the stream once the first is read, and the socket
// shows nothing more; the idle wait must still see it.
TEST_F(TlsServerTest, PipelinedRecordsInOneSegmentAreBothAnswered) {
  Start();
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto ctx = NewClientContext(version);
    int both = 0;
    for (int i = 0; i < 10; ++i) {
      Client c(port_, ctx.get(), 2);
      ASSERT_TRUE(c.handshaken());
      ASSERT_TRUE(c.Get());
      int on = 1;
      ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      ASSERT_TRUE(c.Write(kGet));
      ASSERT_TRUE(c.Write(kGet));
      on = 0;
      ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      const std::string got = c.Read(2);
      if (got.find("ok!") != got.rfind("ok!")) ++both;
    }
    EXPECT_EQ(both, 10);
  }
}

// Neither a client that sends nothing nor one stopped in the middle of its
// ClientHello holds up a graceful shutdown: both count as idle, as does a
// keep-alive connection between requests.
TEST_F(TlsServerTest, ShutdownClosesSilentAndHandshakingConnectionsAtOnce) {
  Start();
  const int silent = vantorel::testing::Connect(port_, 5);
  ASSERT_GE(silent, 0);

  // The first half of a real ClientHello.
  auto ctx = NewClientContext(TLS1_3_VERSION);
  SSL* hello = SSL_new(ctx.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(hello, in, out);
  ASSERT_EQ(SSL_connect(hello), -1);  // wants the server's answer
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out, &bytes);
  ASSERT_GT(size, 10);
  const int halfway = vantorel::testing::Connect(port_, 5);
  ASSERT_GE(halfway, 0);
  ASSERT_EQ(::send(halfway, bytes, static_cast<size_t>(size / 2), MSG_NOSIGNAL), size / 2);
  SSL_free(hello);

  Client keptAlive(port_, ctx.get());
  ASSERT_TRUE(keptAlive.Get());
  std::this_thread::sleep_for(100ms);  // the half hello reaches the handshake

  const auto start = std::chrono::steady_clock::now();
  const auto r = server_->Shutdown(start + 1s);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(keptAlive.Closed());
  char c = 0;
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
  EXPECT_EQ(::recv(halfway, &c, 1, 0), 0);
  ::close(silent);
  ::close(halfway);
}

TEST_F(TlsServerTest, PlainRequestGetsGosExactAnswer) {
  Start();
  const int fd = vantorel::testing::Connect(port_, 5);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  // The server goes on serving TLS.
  auto ctx = NewClientContext(TLS1_3_VERSION);
  Client c(port_, ctx.get());
  EXPECT_TRUE(c.Get());
}

// At the cap, a new connection takes the place of the one idle the
// longest; one in the middle of a request keeps its place.
TEST_F(TlsServerTest, CapClosesTheLongestIdleNeverOneMidRequest) {
  constexpr size_t kCap = 4;
  Start(kCap);
  auto ctx = NewClientContext(TLS1_3_VERSION);
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kCap + 10; ++i) {
    clients.push_back(std::make_unique<Client>(port_, ctx.get()));
    ASSERT_TRUE(clients.back()->handshaken()) << i;
    if (i == 0) {
      // Mid-request from here on: the head is not finished.
      ASSERT_TRUE(clients[0]->Write("GET / HTTP/1.1\r\n"));
    } else {
      ASSERT_TRUE(clients.back()->Get()) << i;  // then idle between requests
    }
  }
  Client fresh(port_, ctx.get());
  ASSERT_TRUE(fresh.handshaken());
  EXPECT_TRUE(fresh.Get());
  // 1..10 made room for 4..13, oldest first, and 11 for the fresh one.
  for (size_t i = 1; i <= 11; ++i) EXPECT_TRUE(clients[i]->Closed()) << i;
  for (size_t i = 12; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->Get()) << i;
  ASSERT_TRUE(clients[0]->Write("Host: localhost\r\n\r\n"));
  EXPECT_TRUE(clients[0]->Read(1).starts_with("HTTP/1.1 200 OK\r\n"));
}

// With every place held by a connection mid-request, a new one is closed
// before its handshake ends, and served again once a place is free.
TEST_F(TlsServerTest, CapRefusesWhenEveryHolderIsMidRequest) {
  Start(1);
  auto ctx = NewClientContext(TLS1_3_VERSION);
  auto busy = std::make_unique<Client>(port_, ctx.get());
  ASSERT_TRUE(busy->handshaken());
  ASSERT_TRUE(busy->Write("GET / HTTP/1.1\r\n"));
  // Wait until the server has read the partial head (the connection is busy then).
  std::this_thread::sleep_for(100ms);
  {
    Client refused(port_, ctx.get(), 2);
    // Under TLS 1.3 the client finishes before the server; the refusal
    // shows at the latest on the first read.
    EXPECT_FALSE(refused.handshaken() && refused.Get());
  }
  busy.reset();
  std::this_thread::sleep_for(100ms);  // its place is given back
  Client later(port_, ctx.get());
  EXPECT_TRUE(later.Get());
}

TEST_F(TlsServerTest, NoContextFailsThatHandshakeOnly) {
  Start();
  auto ctx = NewClientContext(TLS1_3_VERSION);
  for (const Provider p : {Provider::Null, Provider::Throws}) {
    provider_ = p;
    Client refused(port_, ctx.get());
    EXPECT_FALSE(refused.handshaken());
  }
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("TLS context: no key"), std::string::npos) << errors_[0];
  }
  provider_ = Provider::Good;
  Client c(port_, ctx.get());
  EXPECT_TRUE(c.Get());
}

}  // namespace
}  // namespace vantorel::http
