// The health endpoint, the landing page and the favicon.
#pragma once

#include <string>
#include <vector>

#include "app/page_template.hpp"
#include "http/types.hpp"
#include "util/error.hpp"

namespace vantorel::app {

// "/healthz": {"status":"ok","message":"<name> is running normally."}
http::Handler HealthzHandler(std::string name);

// Renders the page once; the handler serves it for "/" and answers 404
// "404 page not found" for every other path. An empty css means the
// built-in style sheet.
Result<http::Handler> NewLandingPage(std::string css, std::string name,
                                     std::vector<LandingPageLinks> links, std::string version);

// Serves the built-in icon for any method.
http::Handler FaviconHandler();

}  // namespace vantorel::app
