#include "app/metrics_handler.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/gather_pool.hpp"
#include "app/scrape_memory.hpp"
#include "log/logger.hpp"
#include "prom/encode.hpp"
#include "prom/gzip.hpp"
#include "prom/negotiate.hpp"
#include "util/cpus.hpp"

namespace vantorel::app {

namespace {
http::Response GatherError(std::string_view text) {
  return http::ErrorReply(
      500, std::string("An error has occurred while serving metrics:\n\n").append(text));
}
}  // namespace

http::Response ServeMetrics(const prom::Registry& registry, std::string_view accept,
                            std::span<const std::string_view> acceptEncoding, size_t* encodedSize) {
  auto gathered = registry.Gather();
  // Families gathered beside an error are not served: a partial scrape
  // would look to Prometheus like series that vanished.
  if (gathered.error) return GatherError(gathered.error->message);

  const auto format = prom::NegotiateFormat(accept);
  http::Response r;
  r.Set("Content-Type", format.contentType);
  prom::Encode(format.format, gathered.families, r.body);
  // The samples are no longer needed; the compression need not share the
  // peak with them.
  std::vector<prom::Family>().swap(gathered.families);
  const size_t encoded = r.body.size();
  if (prom::NegotiateEncoding(acceptEncoding) == prom::Coding::Gzip) {
    auto zipped = prom::Gzip(r.body);
    if (!zipped) return GatherError(zipped.error().message);
    r.body = std::move(*zipped);
    r.Set("Content-Encoding", "gzip");
  }
  if (encodedSize) *encodedSize = encoded;
  return r;
}

MetricsLimits DefaultMetricsLimits() {
  return {std::clamp<size_t>(2 * util::UsableCpus(), 4, 7), size_t{128} << 20};
}

namespace {

// Bytes of answers built and not yet written, process-wide. A claim is
// taken when an answer is built and let go when the connection is done
// with it, written or not.
class AnswerBudget {
 public:
  explicit AnswerBudget(size_t limit) : limit_(limit) {}

  // Whether a new scrape may start; the first refusal of an episode is logged.
  bool Admit() {
    const size_t held = held_.load(std::memory_order_relaxed);
    if (held < limit_) {
      full_.store(false, std::memory_order_relaxed);
      return true;
    }
    if (!full_.exchange(true, std::memory_order_relaxed)) {
      log::Warn(
          "Unsent answers hold {} bytes, over the budget of {}: answering 503 to metrics "
          "requests until they drain",
          held, limit_);
    }
    return false;
  }

  std::shared_ptr<const void> Claim(const std::shared_ptr<AnswerBudget>& self, size_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    return {nullptr, [self, bytes](const void*) {
              self->held_.fetch_sub(bytes, std::memory_order_relaxed);
            }};
  }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<bool> full_{false};
};

http::Response Unavailable() {
  http::Response r = http::ErrorReply(503, "Too many answers waiting to be sent; try again later");
  r.Set("Retry-After", "5");
  return r;
}

}  // namespace

http::Handler NewMetricsHandler(std::shared_ptr<prom::Registry> registry, MetricsLimits limits) {
  // glibc keeps what a scrape freed in its heap for later allocations;
  // ScrapeMemory says when to give it back instead.
  auto memory = std::make_shared<ScrapeMemory>(kTrimAbove, TuneAllocatorForBurst);
  auto pool = std::make_shared<GatherPool>(limits.threads, kGatherIdle, [memory] {
    if (memory->Idle()) ::malloc_trim(0);
  });
  auto budget = std::make_shared<AnswerBudget>(limits.answerBudget);
  return [registry = std::move(registry), pool, budget, memory](const http::Request& req,
                                                                http::Reply reply) {
    if (!budget->Admit()) {
      reply(Unavailable());
      return;
    }
    // The request does not outlive this call: keep copies of what the
    // gathering thread needs.
    std::string accept(req.Header("Accept"));
    std::vector<std::string> encodings;
    for (auto v : req.Headers("Accept-Encoding")) encodings.emplace_back(v);
    auto shared = std::make_shared<http::Reply>(std::move(reply));
    auto submitted =
        pool->Submit([registry, shared, budget, memory, weakPool = std::weak_ptr<GatherPool>(pool),
                      accept = std::move(accept), encodings = std::move(encodings)] {
          // Asked again once a thread is free: scrapes that queued while the
          // answers ahead of them were built would otherwise all pass, and
          // stalled readers could hold many budgets' worth.
          if (!budget->Admit()) {
            (*shared)(Unavailable());
            return;
          }
          memory->Begin();
          http::Response r;
          size_t encoded = 0;
          try {
            std::vector<std::string_view> views(encodings.begin(), encodings.end());
            r = ServeMetrics(*registry, accept, views, &encoded);
            if (memory->Encoded(encoded)) ::malloc_trim(0);
          } catch (const std::exception& e) {
            // Out of memory for this scrape: it fails, the process goes on.
            r = GatherError(e.what());
          }
          // Both let go once the connection is done with the answer, when
          // what the scrape allocated has been freed, body included.
          auto claim = budget->Claim(budget, r.body.size());
          // The trim walks the whole heap: a gathering thread does it, not
          // the I/O thread that lets go of the answer.
          r.hold = std::shared_ptr<const void>(
              nullptr, [claim = std::move(claim), memory, weakPool, encoded](const void*) mutable {
                claim.reset();
                if (!memory->End(encoded)) return;
                if (auto p = weakPool.lock()) (void)p->Submit([] { ::malloc_trim(0); });
              });
          (*shared)(std::move(r));
        });
    if (!submitted) (*shared)(GatherError(submitted.error().message));
  };
}

}  // namespace vantorel::app
