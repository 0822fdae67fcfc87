#include "http/reply_bridge.hpp"

#include "http/asio.hpp"

#include <thread>

#include <boost/asio.hpp>

namespace vantorel::http {

struct ReplyBridge::Pending {
  explicit Pending(const asio::any_io_executor& e) : timer(e) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;  // cancelled when the answer is in, or none will come
  std::optional<Response> resp;
  bool abandoned = false;
  // The connection's thread, and whether the handler is still running on
  // it; only that thread reads or writes inHandler.
  std::thread::id owner = std::this_thread::get_id();
  bool inHandler = true;
};

namespace {

// Shared by the copies of the Reply: if the last copy goes without having
// been called, the connection is told, so it closes instead of waiting for
// ever.
struct Answer {
  Answer(std::shared_ptr<ReplyBridge::Pending> p, asio::any_io_executor e)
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
  std::shared_ptr<ReplyBridge::Pending> pending;
  asio::any_io_executor ex;
  bool answered = false;
};

}  // namespace

ReplyBridge::ReplyBridge(asio::any_io_executor ex)
    : ex_(std::move(ex)), pending_(std::make_shared<Pending>(ex_)) {}

Reply ReplyBridge::NewReply() {
  auto answer = std::make_shared<Answer>(pending_, ex_);
  // Answered only once the response is on its way: a post that throws (out
  // of memory) leaves the reply unanswered, so its last copy still tells
  // the connection.
  return [answer](Response r) {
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
}

asio::awaitable<std::optional<Response>> ReplyBridge::Await() {
  pending_->inHandler = false;
  while (!pending_->resp && !pending_->abandoned) {
    boost::system::error_code ec;
    co_await pending_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(pending_->resp);
}

}  // namespace vantorel::http
