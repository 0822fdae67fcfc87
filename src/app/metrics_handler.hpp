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

// Exposition size from which a scrape hands its freed memory back to the
// system. The samples behind an exposition take several times its size, so
// a 10,000-row listing (about 500 KB of text) already leaves megabytes. The
// process entry makes it glibc's fixed mmap threshold as well.
inline constexpr size_t kTrimAbove = 256 << 10;

http::Handler NewMetricsHandler(std::shared_ptr<prom::Registry> registry);

// One scrape on the calling thread: gather, negotiate, encode. accept is
// the first Accept header line, acceptEncoding every Accept-Encoding line.
http::Response ServeMetrics(const prom::Registry& registry, std::string_view accept,
                            std::span<const std::string_view> acceptEncoding);

}  // namespace vantorel::app
