// The metrics endpoint: gathers the metrics registry on a gathering thread
// (never on an HTTP I/O thread) and answers in the negotiated exposition
// format and content coding.
// Thread safety: the handler may be called from any number of I/O threads
// at once; each call replies exactly once, from a gathering thread.
// Failure: a gathering error answers 500 with the error page and no
// exposition at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "http/types.hpp"
#include "prom/registry.hpp"

namespace vantorel::app {

// Exposition size from which the memory scrapes freed is worth handing
// back to the system at all (see ScrapeMemory). The samples behind an
// exposition take several times its size, so a 10,000-row listing (about
// 500 KB of text) already leaves megabytes.
inline constexpr size_t kTrimAbove = 256 << 10;

// How long a gathering thread waits for the next scrape before it ends; the
// memory kept for the next scrape goes back to the system then.
inline constexpr std::chrono::seconds kGatherIdle{60};

// How many scrapes are gathered and encoded at once, and how many bytes of
// answers may be built or waiting to be written, process-wide.
//
// Threads: a scrape's gather asks the seven families in turn, each family
// holding its own lock for its one query, so more than seven gathers at
// once only queue on those locks; the gathering and encoding itself is CPU
// work. Two per usable core, between 4 and 7: with 4 threads 64 concurrent
// protobuf-text scrapes of 100,000 rows peaked at 147 MiB instead of
// 1,142 MiB with 64 threads, and finished in 17.3 s instead of 14.7 s.
//
// Budget: the unit allows 384 MiB (MemoryHigh). An idle exporter takes
// about 6 MiB (and keeps up to one scrape's memory, about 32 MiB at 100,000
// rows, for the next scrape; a burst hands it back), the gathers in flight
// at most about 32 MiB each at 100,000 rows (4 x 32 = 128 MiB on a 2-core
// host), and the kernel queues up to
// 4 MiB per stalled connection beside its answer; 128 MiB of held answers
// leaves that room under the cap.
struct MetricsLimits {
  size_t threads;
  size_t answerBudget;
};
MetricsLimits DefaultMetricsLimits();

// Past the answer budget a scrape is not gathered: it is answered 503 with
// Retry-After, logged once per episode at warning level, until the held
// answers have drained below the budget again.
http::Handler NewMetricsHandler(std::shared_ptr<prom::Registry> registry,
                                MetricsLimits limits = DefaultMetricsLimits());

// One scrape on the calling thread: gather, negotiate, encode. accept is
// the first Accept header line, acceptEncoding every Accept-Encoding line.
// encodedSize, when given, receives the size of the exposition before any
// compression (0 when the gather failed).
http::Response ServeMetrics(const prom::Registry& registry, std::string_view accept,
                            std::span<const std::string_view> acceptEncoding,
                            size_t* encodedSize = nullptr);

}  // namespace vantorel::app
