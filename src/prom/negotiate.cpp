#include "prom/negotiate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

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

// Reads one comma-separated entry; false when it is not a media range.
bool ParseRange(std::string_view part, MediaRange& m) {
  const size_t semi = part.find(';');
  std::string_view range = part.substr(0, semi);
  const size_t slash = range.find('/');
  if (slash == std::string_view::npos) {
    if (Trim(range) != "*") return false;
    m.type = m.subtype = "*";
  } else if (range.find('/', slash + 1) == std::string_view::npos) {
    m.type = Trim(range.substr(0, slash));
    m.subtype = Trim(range.substr(slash + 1));
  } else {
    return false;
  }
  if (semi == std::string_view::npos) return true;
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
    if (next == std::string_view::npos) return true;
    params.remove_prefix(next + 1);
  }
}

// Calls fn(range, index) for every media range of the header, in order.
template <class Fn>
void ForEachRange(std::string_view header, Fn&& fn) {
  size_t index = 0;
  while (true) {
    const size_t comma = header.find(',');
    MediaRange m;
    if (ParseRange(header.substr(0, comma), m)) fn(m, index++);
    if (comma == std::string_view::npos) return;
    header.remove_prefix(comma + 1);
  }
}

// Where an entry stands in the order of examination: higher weight first;
// at equal weight a concrete type, then a concrete subtype, goes before a
// wildcard; otherwise the header's order holds.
struct Rank {
  double q;
  bool wildType, wildSubtype;
  size_t index;

  static Rank Of(const MediaRange& m, size_t index) {
    return {m.q, m.type == "*", m.subtype == "*", index};
  }
  bool Before(const Rank& o) const {
    if (q != o.q) return q > o.q;
    if (wildType != o.wildType) return o.wildType;
    if (wildSubtype != o.wildSubtype) return o.wildSubtype;
    return index < o.index;
  }
};

std::optional<Format> Chooses(const MediaRange& m) {
  if (m.type == "application" && m.subtype == "vnd.google.protobuf" &&
      m.proto == "io.prometheus.client.MetricFamily") {
    if (m.encoding == "delimited") return Format::ProtoDelimited;
    if (m.encoding == "text") return Format::ProtoText;
    if (m.encoding == "compact-text") return Format::ProtoCompactText;
  }
  if (m.type == "text" && m.subtype == "plain" && (m.version == "0.0.4" || m.version.empty())) {
    return Format::Text;
  }
  return std::nullopt;
}

bool KnownEscaping(std::string_view e) {
  return e == "allow-utf-8" || e == "underscores" || e == "dots" || e == "values";
}

}  // namespace

// The entries are examined in rank order until one chooses a format, each
// known escaping on the way replacing the scheme. Rather than keep and sort
// every entry (a long header would cost memory per entry), two passes find
// the same outcome in constant memory: the first the choosing entry that
// ranks first, the second the last-ranked known escaping up to it.
Negotiated NegotiateFormat(std::string_view accept) {
  Format format = Format::Text;
  std::optional<Rank> chooser;
  ForEachRange(accept, [&](const MediaRange& m, size_t index) {
    const auto f = Chooses(m);
    if (!f) return;
    const Rank r = Rank::Of(m, index);
    if (!chooser || r.Before(*chooser)) {
      chooser = r;
      format = *f;
    }
  });
  std::string_view escaping = "underscores";
  std::optional<Rank> last;
  ForEachRange(accept, [&](const MediaRange& m, size_t index) {
    if (!KnownEscaping(m.escaping)) return;
    const Rank r = Rank::Of(m, index);
    if (chooser && chooser->Before(r)) return;
    if (!last || last->Before(r)) {
      last = r;
      escaping = m.escaping;
    }
  });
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

// A header line is read up to the first thing it cannot make sense of;
// the entries before that point still count. Calls fn(coding, q) for each.
template <class Fn>
void ForEachCoding(std::string_view s, Fn&& fn) {
  SkipSpace(s);
  while (true) {
    size_t n = 0;
    while (n < s.size() && (IsTokenChar(s[n]) || s[n] == '/')) ++n;
    if (n == 0) return;
    const std::string_view value = s.substr(0, n);
    double q = 1;
    s.remove_prefix(n);
    SkipSpace(s);
    if (!s.empty() && s[0] == ';') {
      s.remove_prefix(1);
      SkipSpace(s);
      if (!s.starts_with("q=")) return;
      s.remove_prefix(2);
      q = ExpectQuality(s);
      if (q < 0) return;
    }
    fn(value, q);
    SkipSpace(s);
    if (s.empty() || s[0] != ',') return;
    s.remove_prefix(1);
    SkipSpace(s);
  }
}

}  // namespace

// Each offer in turn ("identity", then "gzip") takes the lead when a listed
// coding that matches it weighs more than the best so far; that is, gzip
// wins only by weighing strictly more than identity's best match. Only the
// best weight of each offer is kept, not the entries.
Coding NegotiateEncoding(std::span<const std::string_view> acceptEncoding) {
  double identityQ = -1, gzipQ = -1;
  for (auto line : acceptEncoding) {
    ForEachCoding(line, [&](std::string_view coding, double q) {
      if (coding == "*" || coding == "identity") identityQ = std::max(identityQ, q);
      if (coding == "*" || coding == "gzip") gzipQ = std::max(gzipQ, q);
    });
  }
  Coding best = Coding::Identity;
  double bestQ = identityQ;
  if (gzipQ > bestQ) {
    best = Coding::Gzip;
    bestQ = gzipQ;
  }
  return bestQ == 0 ? Coding::NoneAcceptable : best;
}

}  // namespace vantorel::prom
