#include "prom/negotiate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace vantorel::prom {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::string_view escaping, version, proto, encoding;
};

double ParseWeight(std::string_view s) {
  double q = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), q);
  // An unreadable weight counts as 0, the least preferred.
  if (ec != std::errc() || ptr != s.data() + s.size() || std::isnan(q)) return 0;
  return q;
}

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  while (true) {
    const size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    const size_t semi = part.find(';');
    std::string_view range = part.substr(0, semi);
    MediaRange m;
    bool ok = false;
    const size_t slash = range.find('/');
    if (slash == std::string_view::npos) {
      ok = Trim(range) == "*";
      m.type = m.subtype = "*";
    } else if (range.find('/', slash + 1) == std::string_view::npos) {
      ok = true;
      m.type = Trim(range.substr(0, slash));
      m.subtype = Trim(range.substr(slash + 1));
    }
    if (ok && semi != std::string_view::npos) {
      std::string_view params = part.substr(semi + 1);
      while (true) {
        const size_t next = params.find(';');
        const std::string_view param = params.substr(0, next);
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
          const std::string_view key = Trim(param.substr(0, eq));
          const std::string_view value = Trim(param.substr(eq + 1));
          if (key == "q") {
            m.q = ParseWeight(value);
          } else if (key == "escaping") {
            m.escaping = value;
          } else if (key == "version") {
            m.version = value;
          } else if (key == "proto") {
            m.proto = value;
          } else if (key == "encoding") {
            m.encoding = value;
          }
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
    }
    if (ok) out.push_back(m);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Higher weight first; at equal weight a concrete type, then a concrete
  // subtype, goes before a wildcard; otherwise the header's order holds.
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    const bool at = a.type == "*", bt = b.type == "*";
    if (at != bt) return bt;
    return a.subtype != "*" && b.subtype == "*";
  });
  return out;
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "underscores";
  Format format = Format::Text;
  for (const auto& m : ParseAccept(accept)) {
    if (m.escaping == "allow-utf-8" || m.escaping == "underscores" || m.escaping == "dots" ||
        m.escaping == "values") {
      escaping = m.escaping;
    }
    if (m.type == "application" && m.subtype == "vnd.google.protobuf" &&
        m.proto == "io.prometheus.client.MetricFamily") {
      if (m.encoding == "delimited") {
        format = Format::ProtoDelimited;
        break;
      }
      if (m.encoding == "text") {
        format = Format::ProtoText;
        break;
      }
      if (m.encoding == "compact-text") {
        format = Format::ProtoCompactText;
        break;
      }
    }
    if (m.type == "text" && m.subtype == "plain" && (m.version == "0.0.4" || m.version.empty())) {
      break;
    }
  }
  Negotiated n;
  n.format = format;
  n.contentType = std::string(MediaType(format)) + "; escaping=" + std::string(escaping);
  return n;
}

namespace {

bool IsTokenChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 31 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={} \t").find(ch) == std::string_view::npos;
}

bool IsLws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipSpace(std::string_view& s) {
  while (!s.empty() && IsLws(s.front())) s.remove_prefix(1);
}

// "0", "1", optionally followed by "." and digits; -1 when malformed.
double ExpectQuality(std::string_view& s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double q = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return q;
  s.remove_prefix(1);
  double scale = 0.1;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    q += (s[0] - '0') * scale;
    scale /= 10;
    s.remove_prefix(1);
  }
  return q;
}

struct CodingSpec {
  std::string_view value;
  double q;
};

// A header line is read up to the first thing it cannot make sense of;
// the entries before that point still count.
void ParseAcceptEncodingLine(std::string_view s, std::vector<CodingSpec>& out) {
  SkipSpace(s);
  while (true) {
    size_t n = 0;
    while (n < s.size() && (IsTokenChar(s[n]) || s[n] == '/')) ++n;
    if (n == 0) return;
    CodingSpec spec{s.substr(0, n), 1};
    s.remove_prefix(n);
    SkipSpace(s);
    if (!s.empty() && s[0] == ';') {
      s.remove_prefix(1);
      SkipSpace(s);
      if (!s.starts_with("q=")) return;
      s.remove_prefix(2);
      spec.q = ExpectQuality(s);
      if (spec.q < 0) return;
    }
    out.push_back(spec);
    SkipSpace(s);
    if (s.empty() || s[0] != ',') return;
    s.remove_prefix(1);
    SkipSpace(s);
  }
}

}  // namespace

Coding NegotiateEncoding(std::span<const std::string_view> acceptEncoding) {
  std::vector<CodingSpec> specs;
  for (auto line : acceptEncoding) ParseAcceptEncodingLine(line, specs);
  Coding best = Coding::Identity;
  double bestQ = -1;
  for (const auto& [offer, coding] :
       {std::pair<std::string_view, Coding>{"identity", Coding::Identity},
        {"gzip", Coding::Gzip}}) {
    for (const auto& spec : specs) {
      if (spec.q > bestQ && (spec.value == "*" || spec.value == offer)) {
        bestQ = spec.q;
        best = coding;
      }
    }
  }
  return bestQ == 0 ? Coding::NoneAcceptable : best;
}

}  // namespace vantorel::prom
