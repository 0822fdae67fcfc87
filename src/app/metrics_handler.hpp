// The metrics endpoint: gathers the metrics registry on a gathering thread
// (never on an HTTP I/O thread) and answers in the negotiated exposition
// format and content coding.
// Thread safety: the handler may be called from any number of I/O threads
// at once; each call replies exactly once, from a gathering thread.
// Failure: a gathering error answers 500 with the error page and no
// exposition at all.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "http/types.hpp"
#include "prom/registry.hpp"

namespace vantorel::app {

http::Handler NewMetricsHandler(std::shared_ptr<prom::Registry> registry);

// One scrape on the calling thread: gather, negotiate, encode. accept is
// the first Accept header line, acceptEncoding every Accept-Encoding line.
http::Response ServeMetrics(const prom::Registry& registry, std::string_view accept,
                            std::span<const std::string_view> acceptEncoding);

}  // namespace vantorel::app
