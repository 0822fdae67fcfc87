#include "app/metrics_handler.hpp"

#include <malloc.h>

#include <string>
#include <vector>

#include "app/gather_pool.hpp"
#include "prom/encode.hpp"
#include "prom/gzip.hpp"
#include "prom/negotiate.hpp"

namespace vantorel::app {

namespace {
http::Response GatherError(std::string_view text) {
  return http::ErrorReply(
      500, std::string("An error has occurred while serving metrics:\n\n").append(text));
}
}  // namespace

http::Response ServeMetrics(const prom::Registry& registry, std::string_view accept,
                            std::span<const std::string_view> acceptEncoding) {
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
  // glibc keeps what a large scrape freed in its arenas (one per gathering
  // thread) instead of giving it back; a burst of big scrapes would leave
  // the process holding that peak. Trimming costs a walk of the free lists,
  // cheap beside a scrape this large, and small scrapes skip it.
  if (encoded > kTrimAbove) ::malloc_trim(0);
  return r;
}

http::Handler NewMetricsHandler(std::shared_ptr<prom::Registry> registry) {
  auto pool = std::make_shared<GatherPool>();
  return [registry = std::move(registry), pool](const http::Request& req, http::Reply reply) {
    // The request does not outlive this call: keep copies of what the
    // gathering thread needs.
    std::string accept(req.Header("Accept"));
    std::vector<std::string> encodings;
    for (auto v : req.Headers("Accept-Encoding")) encodings.emplace_back(v);
    auto shared = std::make_shared<http::Reply>(std::move(reply));
    auto submitted = pool->Submit(
        [registry, shared, accept = std::move(accept), encodings = std::move(encodings)] {
          http::Response r;
          try {
            std::vector<std::string_view> views(encodings.begin(), encodings.end());
            r = ServeMetrics(*registry, accept, views);
          } catch (const std::exception& e) {
            // Out of memory for this scrape: it fails, the process goes on.
            r = GatherError(e.what());
          }
          (*shared)(std::move(r));
        });
    if (!submitted) (*shared)(GatherError(submitted.error().message));
  };
}

}  // namespace vantorel::app
