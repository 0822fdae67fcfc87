// The bridge between a handler, which may answer from any thread, and the
// connection's coroutine, which awaits that answer on its own I/O thread.
// Ownership: the bridge and the Reply it makes share one pending state, so
// a Reply may outlive the bridge (an answer that comes after the connection
// has gone is dropped).
// Thread safety: the bridge is made, and NewReply and Await are called, on
// the connection's I/O thread; the Reply may be called from any thread,
// once.
// Failure: when every copy of the Reply goes without having been called
// (the handler failed on the way, or posting its answer threw), Await ends
// with nullopt instead of waiting for ever.
#pragma once

#include "http/asio.hpp"

#include <memory>
#include <optional>

#include "http/types.hpp"

namespace vantorel::http {

class ReplyBridge {
 public:
  // ex: the connection's executor, where the answer is handed over.
  explicit ReplyBridge(boost::asio::any_io_executor ex);

  // The Reply to hand to the handler; call once.
  Reply NewReply();

  // Call once the handler has returned: the answer, or nullopt when none
  // will come.
  boost::asio::awaitable<std::optional<Response>> Await();

  struct Pending;  // shared with the Reply; defined in the .cpp

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace vantorel::http
