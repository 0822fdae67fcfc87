// The request target, header and canonical-path rules: MakeRequest on the
// parsed request line and header fields, then the exporter's route table.
// Properties: header fields come back as added; a redirect leads in one
// step to a request that is served without another redirect; a Location
// header only ever holds bytes a header value may carry; serving a request
// answers as matching it says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

using namespace vantorel;
using namespace vantorel::http;

namespace {

// What the wire parser lets through into a request target: no controls, no
// space, no DEL.
std::string TargetBytes(std::string s) {
  std::erase_if(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
  return s;
}

Router MakeRouter(const std::string& metricsPath) {
  Router r;
  const Handler ok = [](const Request&, Reply reply) { reply(Response{}); };
  r.Handle(metricsPath, ok);
  r.Handle("/healthz", ok);
  r.Handle("/", ok);
  r.Handle("/favicon.ico", ok);
  return r;
}

void CheckLocation(const std::string& location) {
  FUZZ_CHECK(!location.empty());
  for (const char ch : location) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK_SHOW(c > 0x20 && c < 0x7f, location);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string method =
      in.ConsumeBool() ? in.PickValueInArray({"GET", "HEAD", "POST", "OPTIONS", "CONNECT"})
                       : TargetBytes(in.ConsumeRandomLengthString(8));
  const unsigned version = in.ConsumeBool() ? 11 : 10;
  // The metrics path comes from the configuration file, unchecked.
  const std::string metricsPath = in.ConsumeBool() ? "/metrics" : in.ConsumeRandomLengthString(16);

  std::vector<std::pair<std::string, std::string>> fields;
  HeaderList headers;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    std::string name = in.ConsumeBool() ? "Host" : in.ConsumeRandomLengthString(24);
    // Lengths past one varint byte now and then.
    std::string value = in.ConsumeRandomLengthString(in.ConsumeBool() ? 300 : 20);
    headers.Add(name, value);
    fields.emplace_back(std::move(name), std::move(value));
  }
  const std::string target = TargetBytes(in.ConsumeRemainingBytesAsString());

  FUZZ_CHECK(headers.size() == fields.size());
  size_t at = 0;
  bool host = false;
  headers.ForEach([&](std::string_view k, std::string_view v) {
    FUZZ_CHECK(at < fields.size() && k == fields[at].first && v == fields[at].second);
    host = host || EqualsIgnoreCase(k, "host");
    ++at;
  });
  FUZZ_CHECK(at == fields.size());
  FUZZ_CHECK(headers.Contains("HOST") == host);

  auto req = MakeRequest(method, target, version, std::move(headers));
  if (!req) return 0;
  FUZZ_CHECK(req->target == target);
  const auto hosts = req->Headers("host");
  FUZZ_CHECK(hosts.size() <= fields.size());
  FUZZ_CHECK(req->Header("host") == (hosts.empty() ? std::string_view() : hosts[0]));
  if (target == "*") return 0;  // answered by the connection, never routed

  const std::string clean = CleanPath(req->path);
  FUZZ_CHECK_SHOW(clean[0] == '/' && CleanPath(clean) == clean, clean);
  FUZZ_CHECK_SHOW(clean.find("//") == std::string::npos, clean);

  const Router router = MakeRouter(metricsPath);
  const Router::Match m = router.Find(*req);
  // Serving answers as the match says: the redirect, the handler or a 404.
  std::optional<Response> served;
  router.Serve(*req, [&](Response r) {
    FUZZ_CHECK(!served);
    served = std::move(r);
  });
  FUZZ_CHECK(served.has_value());
  if (m.redirect.empty()) {
    FUZZ_CHECK(m.handler ? served->status == 200
                         : served->status == 404 && served->body == "404 page not found\n");
    return 0;
  }
  FUZZ_CHECK(m.handler == nullptr);
  const Response r = RedirectReply(*req, m.redirect);
  FUZZ_CHECK(r.status == 301 && served->status == 301);
  FUZZ_CHECK(served->Get("Location") == r.Get("Location") && served->body == r.body);
  CheckLocation(std::string(r.Get("Location")));

  // Following the redirect reaches a request the table serves as it is.
  auto next = MakeRequest(method, std::string(r.Get("Location")), version, HeaderList{});
  FUZZ_CHECK_SHOW(next.has_value(), m.redirect);
  const Router::Match again = router.Find(*next);
  FUZZ_CHECK_SHOW(again.redirect.empty(), m.redirect + " -> " + again.redirect);
  return 0;
}
