// The metrics endpoint: gathers the metrics registry on a gathering thread
// (never on an HTTP I/O thread) and answers in the negotiated exposition
// format and content coding.
#pragma once

#include <memory>

#include "http/types.hpp"
#include "prom/registry.hpp"

namespace vantorel::app {

http::Handler NewMetricsHandler(std::shared_ptr<prom::Registry> registry);

}  // namespace vantorel::app
