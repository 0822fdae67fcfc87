#include "app/endpoints.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "app/page_template.hpp"
#include "log/logger.hpp"

namespace vantorel::app {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a
// valid one (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t n = b0 < 0x80           ? 1
             : (b0 >> 5) == 0x6  ? 2
             : (b0 >> 4) == 0xE  ? 3
             : (b0 >> 3) == 0x1E ? 4
                                 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    cp = b0;
    return 1;
  }
  cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A JSON string literal. "<", ">" and "&" are escaped too, so the body is
// safe to embed in HTML; U+2028 and U+2029 for JavaScript parsers. Text
// that is not valid UTF-8 has no JSON form and is refused.
Result<void> AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = Utf8Length(s, i, cp);
    if (n == 0) return Fail(fmt::format("json: invalid UTF-8 in string at byte {}", i));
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
  return [name = std::move(name)](const http::Request& req, http::Reply reply) {
    auto body = EncodeHealthzResponse("ok", fmt::format("{} is running normally.", name));
    if (!body) {
      log::Error(log::Fields{{"method", req.method}, {"path", req.path}, {"error", body.error()}},
                 "Failed to encode healthz response");
      reply(http::ErrorReply(500, "Internal Server Error"));
      return;
    }
    http::Response response;
    response.status = 200;
    response.Set("Content-Type", "application/json");
    response.body = std::move(*body);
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
  return http::Handler([page](const http::Request& req, http::Reply reply) {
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
  return [](const http::Request&, http::Reply reply) {
    http::Response response;
    response.status = 200;
    response.Set("Content-Type", "image/x-icon");
    response.body = std::string(assets::Favicon());
    reply(std::move(response));
  };
}

}  // namespace vantorel::app
