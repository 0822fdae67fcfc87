#include "app/endpoints.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "app/page_template.hpp"
#include "log/logger.hpp"
#include "util/text.hpp"

namespace vantorel::app {

namespace {

// A JSON string literal. "<", ">" and "&" are escaped too, so the body is
// safe to embed in HTML; U+2028 and U+2029 for JavaScript parsers. Text
// that is not valid UTF-8 has no JSON form and is refused.
Result<void> AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const int cp = util::DecodeRune(s, i, n);
    if (cp < 0) return Fail(fmt::format("json: invalid UTF-8 in string at byte {}", i));
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        break;
      default:
        if (cp < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return {};
}

// {"status":"...","message":"..."} and a newline.
Result<std::string> EncodeHealthzResponse(std::string_view status, std::string_view message) {
  std::string out = "{\"status\":";
  if (auto r = AppendJsonString(out, status); !r) return std::unexpected(r.error());
  out += ",\"message\":";
  if (auto r = AppendJsonString(out, message); !r) return std::unexpected(r.error());
  out += "}\n";
  return out;
}

}  // namespace

http::Handler HealthzHandler(std::string name) {
  // The answer never changes: it is encoded once, and a failure to encode
  // it is reported on every request as it would be if encoded each time.
  auto encoded = EncodeHealthzResponse("ok", fmt::format("{} is running normally.", name));
  return [body = std::move(encoded)](const http::Request& req, const http::Reply& reply) {
    if (!body) {
      log::Error(log::Fields{{"method", req.method}, {"path", req.path}, {"error", body.error()}},
                 "Failed to encode healthz response");
      reply(http::ErrorReply(500, "Internal Server Error"));
      return;
    }
    http::Response response;
    response.status = 200;
    response.Set("Content-Type", "application/json");
    response.body = *body;
    response.onWriteError = [method = req.method, path = req.path](const std::string& err) {
      log::Error(log::Fields{{"method", method}, {"path", path}, {"error", Error{err}}},
                 "Failed to write healthz response to client");
    };
    reply(std::move(response));
  };
}

Result<http::Handler> NewLandingPage(std::string css, std::string name,
                                     std::vector<LandingPageLinks> links, std::string version) {
  LandingPageConfig config{css.empty() ? std::string(assets::LandingPageStyle()) : std::move(css),
                           std::move(name), std::move(links), std::move(version)};
  auto tmpl = PageTemplate::Parse("landingPage", assets::LandingPageTemplate());
  if (!tmpl) return std::unexpected(tmpl.error());
  auto rendered = tmpl->Execute(config);
  if (!rendered) return std::unexpected(rendered.error());

  auto page = std::make_shared<const std::string>(std::move(*rendered));
  return http::Handler([page](const http::Request& req, const http::Reply& reply) {
    // This handler also owns every path no other route takes.
    if (req.path != "/") {
      reply(http::ErrorReply(404, "404 page not found"));
      return;
    }
    http::Response response;
    response.status = 200;
    response.Set("Content-Type", "text/html; charset=UTF-8");
    response.body = *page;
    reply(std::move(response));
  });
}

http::Handler FaviconHandler() {
  return [](const http::Request&, const http::Reply& reply) {
    http::Response response;
    response.status = 200;
    response.Set("Content-Type", "image/x-icon");
    response.body = std::string(assets::Favicon());
    reply(std::move(response));
  };
}

}  // namespace vantorel::app
