#include "collector/stats.hpp"

#include <locale.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "collector/unix_conn.hpp"
#include "util/text.hpp"

namespace vantorel::collector {
namespace {

// Length of the white-space character that ends s (0 if none): ASCII
// white space plus the Unicode White_Space characters, as UTF-8.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto u = [&](size_t back) { return static_cast<unsigned char>(s[s.size() - back]); };
  switch (u(1)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
  }
  if (s.size() >= 2 && u(2) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const unsigned a = u(3), b = u(2), c = u(1);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;  // U+1680
    // U+2000-200A, U+2028, U+2029, U+202F
    if (a == 0xE2 && b == 0x80 &&
        ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) {
      return 3;
    }
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;  // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;  // U+3000
  }
  return 0;
}

bool IsUnicodeSpace(int r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      if (!IsUnicodeSpace(s[0])) break;
      s.remove_prefix(1);
      continue;
    }
    size_t len = 0;
    if (!IsUnicodeSpace(util::DecodeRune(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// The whole text must be one number: plain decimal with optional sign,
// fraction and exponent, or the words for infinity and not-a-number.
// Locale-independent. Too large a magnitude fails; too small a one reads 0.
Result<double> ParseValue(std::string_view text) {
  auto syntax = [&] { return Fail("parsing " + util::Quote(text) + ": invalid syntax"); };
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return syntax();
  }
  if (s.empty()) return syntax();
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::invalid_argument || ptr != s.data() + s.size()) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    std::string copy(s);
    v = strtod_l(copy.c_str(), nullptr, CLocale());
    if (std::isinf(v)) return Fail("parsing " + util::Quote(text) + ": value out of range");
  }
  return v;
}

}  // namespace

Result<StatView> parseStatLineView(std::string_view line) {
  std::string_view rest = TrimSpace(line);
  std::array<std::string_view, 6> parts;
  size_t count = 0;
  while (count < 5) {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    parts[count++] = rest.substr(0, semi);
    rest.remove_prefix(semi + 1);
  }
  parts[count++] = rest;
  if (count < 6) return Fail("insufficient parts: " + std::to_string(count) + " < 6");
  if (parts[0].size() < 4) return Fail("invalid name: " + std::string(parts[0]));
  auto value = ParseValue(parts[5]);
  if (!value) return std::unexpected(value.error());
  return StatView{parts[0], parts[1], parts[2], parts[3], parts[4], *value};
}

Result<Stat> parseStatLine(std::string_view line) {
  auto v = parseStatLineView(line);
  if (!v) return std::unexpected(v.error());
  return Stat{std::string(v->objectType), std::string(v->id),     std::string(v->instance),
              std::string(v->state),      std::string(v->metric), v->value};
}

DiagnosticsSink& DiscardingSink() {
  class Discard final : public DiagnosticsSink {
   public:
    void Log(std::initializer_list<DiagField>) override {}
  };
  static Discard sink;
  return sink;
}

SyslogNGCollector::SyslogNGCollector(std::shared_ptr<const BaseMetrics> base, std::string sockPath,
                                     DiagnosticsSink& logger)
    : base_(std::move(base)), logger_(logger), sockPath_(std::move(sockPath)) {}

StatsResult SyslogNGCollector::collectStats() {
  std::vector<Stat> rows;
  auto result = collectStats([&](const StatView& v) {
    rows.push_back(Stat{std::string(v.objectType), std::string(v.id), std::string(v.instance),
                        std::string(v.state), std::string(v.metric), v.value});
  });
  if (result.ok) result.rows = std::move(rows);
  return result;
}

StatsResult SyslogNGCollector::collectStats(const RowVisitor& visit) {
  // The lock is taken before the connection exists and released after
  // query() has closed it on every way out.
  std::lock_guard lock(mutex_);
  return query(visit);
}

StatsResult SyslogNGCollector::query(const RowVisitor& visit) {
  auto failed = [&](std::string_view msg, const Error& cause) {
    Error err{std::string(msg) + ": " + cause.message};
    logger_.Log({{"level", std::string_view("error")}, {"msg", msg}, {"err", &cause}});
    return StatsResult{{}, false, std::move(err)};
  };

  auto conn = UnixConn::Dial(sockPath_);
  if (!conn) return failed("Error connecting to syslog-ng", conn.error());

  if (auto r = conn->SetDeadline(UnixConn::Clock::now() + std::chrono::seconds(1)); !r) {
    return failed("Failed to set conn deadline", r.error());
  }
  if (auto r = conn->Write(kStatsRequest); !r) {
    return failed("Error writing to control socket", r.error());
  }

  LineReader reader(*conn);
  if (auto header = reader.ReadLine(); !header) {
    return failed("Error reading header from control socket", header.error());
  }

  StatsResult result;
  for (;;) {
    auto line = reader.ReadLine();
    // Any read failure here (end of stream, deadline, reset) ends the
    // listing; the rows so far stand.
    if (!line || line->front() == '.') break;
    auto stat = parseStatLineView(*line);
    if (!stat) {
      logger_.Log({{"level", std::string_view("debug")},
                   {"msg", std::string_view("Skipping STATS line")},
                   {"err", &stat.error()}});
      continue;
    }
    logger_.Log({{"level", std::string_view("debug")},
                 {"msg", std::string_view("Successfully parsed STATS line")},
                 {"stat", &*stat}});
    visit(*stat);
  }
  logger_.Log({{"level", std::string_view("debug")},
               {"msg", std::string_view("Reached end of STATS output")}});
  result.ok = true;
  return result;
}

}  // namespace vantorel::collector
