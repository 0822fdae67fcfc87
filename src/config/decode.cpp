// The records' side of decoding: which key fills which field, how a node
// becomes a text, an integer, a duration or a boolean, and the collected
// mismatch lines.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/document.hpp"
#include "config/load.hpp"
#include "config/scalar.hpp"
#include "util/duration.hpp"

namespace vantorel::config {

namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarKind;

const Node kNullNode{};

// The tag a mismatch line shows: an explicit tag as written (short form),
// else what the node is.
std::string TagOf(const Node& n, ScalarKind resolved) {
  if (!n.tag.empty() && n.tag != "?" && n.tag != "!") return yaml::ShortTag(n.tag);
  switch (n.kind) {
    case NodeKind::Sequence:
      return "!!seq";
    case NodeKind::Mapping:
      return "!!map";
    default:
      return std::string(yaml::KindTag(resolved));
  }
}

// What a scalar node holds. Quoted scalars and unknown tags are text; the
// standard scalar tags force their kind when the text allows it.
yaml::Scalar Resolve(const Node& n) {
  yaml::Scalar r;
  if (n.kind == NodeKind::Null) {
    r.kind = ScalarKind::Null;
    return r;
  }
  if (n.tag == "?") return yaml::ResolvePlain(n.value);
  const std::string tag = yaml::ShortTag(n.tag);
  if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float") {
    yaml::Scalar p = yaml::ResolvePlain(n.value);
    if (tag == "!!float" && p.kind == ScalarKind::Int) {
      p.kind = ScalarKind::Float;
      p.f = static_cast<double>(p.i);
    } else if (tag == "!!float" && p.kind == ScalarKind::Uint) {
      p.kind = ScalarKind::Float;
      p.f = static_cast<double>(p.u);
    }
    if (yaml::KindTag(p.kind) == tag) return p;
  }
  return r;  // text
}

class Decoder {
 public:
  explicit Decoder(const yaml::Document& doc) : doc_(doc) {}

  const Node& At(int32_t i) const { return doc_.At(i); }

  void Mismatch(const Node& n, ScalarKind resolved, std::string_view into) {
    std::string value;
    if (n.kind == NodeKind::Scalar || n.kind == NodeKind::Null) {
      // Values of 11 bytes or more show only their first 7.
      value = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line,
                                  TagOf(n, resolved), value, into));
  }

  void Text(const Node& n, std::string& out) {
    switch (n.kind) {
      case NodeKind::Null:
        out.clear();
        return;
      case NodeKind::Scalar:
        out = n.value;
        return;
      default:
        Mismatch(n, ScalarKind::Str, "string");
    }
  }

  // An integer field; durations also take duration texts.
  void Integer(const Node& n, int64_t& out, bool duration) {
    const std::string_view into = duration ? "time.Duration" : "int";
    if (n.kind == NodeKind::Null) {
      out = 0;
      return;
    }
    if (n.kind != NodeKind::Scalar) {
      Mismatch(n, ScalarKind::Str, into);
      return;
    }
    const yaml::Scalar r = Resolve(n);
    switch (r.kind) {
      case ScalarKind::Null:
        out = 0;
        return;
      case ScalarKind::Int:
        out = r.i;
        return;
      case ScalarKind::Uint:
        break;  // above the signed range
      case ScalarKind::Float:
        // Truncated toward zero; values outside the range (and NaN, ±Inf)
        // do not fit and are mismatches rather than a wrapped number.
        if (r.f >= -0x1p63 && r.f < 0x1p63) {
          out = static_cast<int64_t>(r.f);
          return;
        }
        break;
      case ScalarKind::Str:
        if (duration) {
          if (auto d = util::ParseDuration(n.value)) {
            out = *d;
            return;
          }
        }
        break;
      case ScalarKind::Bool:
        break;
    }
    Mismatch(n, r.kind, into);
  }

  void Boolean(const Node& n, bool& out) {
    if (n.kind == NodeKind::Null) {
      out = false;
      return;
    }
    const yaml::Scalar r = n.kind == NodeKind::Scalar ? Resolve(n) : yaml::Scalar{};
    if (n.kind == NodeKind::Scalar && (r.kind == ScalarKind::Bool || r.kind == ScalarKind::Null)) {
      out = r.b;
      return;
    }
    Mismatch(n, r.kind, "bool");
  }

  template <class T>
  struct Field {
    std::string_view key;
    void (*decode)(Decoder&, const Node&, T&);
  };

  // A record: a mapping fills the fields it names, null zeroes them all,
  // anything else is one mismatch of the whole record.
  template <class T, size_t N>
  void Record(const Node& n, T& out, std::string_view typeName,
              const std::array<Field<T>, N>& fields) {
    switch (n.kind) {
      case NodeKind::Null:
        for (const auto& f : fields) f.decode(*this, kNullNode, out);
        return;
      case NodeKind::Scalar: {
        const yaml::Scalar r = Resolve(n);
        if (r.kind == ScalarKind::Null) {
          for (const auto& f : fields) f.decode(*this, kNullNode, out);
        } else {
          Mismatch(n, r.kind, typeName);
        }
        return;
      }
      case NodeKind::Sequence:
        Mismatch(n, ScalarKind::Str, typeName);
        return;
      case NodeKind::Mapping:
        break;
    }
    for (const auto& [k, v] : n.pairs) {
      const Node& key = At(k);
      if (key.kind == NodeKind::Sequence || key.kind == NodeKind::Mapping) {
        Mismatch(key, ScalarKind::Str, "string");
        continue;
      }
      if (v < 0) continue;
      for (const auto& f : fields) {
        if (f.key == key.value) {
          f.decode(*this, At(v), out);
          break;
        }
      }
    }
  }

  Result<void> Finish() const {
    if (errors_.empty()) return {};
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& e : errors_) {
      msg += "\n  ";
      msg += e;
    }
    return Fail(std::move(msg));
  }

 private:
  const yaml::Document& doc_;
  std::vector<std::string> errors_;
};

using D = Decoder;

const std::array<D::Field<LoggerConfig>, 4> kLoggerFields{{
    {"level", [](D& d, const Node& n, LoggerConfig& c) { d.Text(n, c.level); }},
    {"log_path", [](D& d, const Node& n, LoggerConfig& c) { d.Text(n, c.logPath); }},
    {"max_size", [](D& d, const Node& n, LoggerConfig& c) { d.Text(n, c.maxSize); }},
    {"max_age", [](D& d, const Node& n, LoggerConfig& c) { d.Integer(n, c.maxAge, true); }},
}};

const std::array<D::Field<SocketConfig>, 1> kSocketFields{{
    {"path", [](D& d, const Node& n, SocketConfig& c) { d.Text(n, c.path); }},
}};

const std::array<D::Field<Config>, 5> kConfigFields{{
    {"log", [](D& d, const Node& n,
               Config& c) { d.Record(n, c.logging, "logger.Config", kLoggerFields); }},
    {"address", [](D& d, const Node& n, Config& c) { d.Text(n, c.address); }},
    {"port", [](D& d, const Node& n, Config& c) { d.Integer(n, c.port, false); }},
    {"metricsPath", [](D& d, const Node& n, Config& c) { d.Text(n, c.metricsPath); }},
    {"socket", [](D& d, const Node& n,
                  Config& c) { d.Record(n, c.socket, "exporter.SocketConfig", kSocketFields); }},
}};

const std::array<D::Field<Settings>, 3> kSettingsFields{{
    {"scrape_uri", [](D& d, const Node& n, Settings& s) { d.Text(n, s.scrapeUri); }},
    {"insecure", [](D& d, const Node& n, Settings& s) { d.Boolean(n, s.insecure); }},
    {"socket.path", [](D& d, const Node& n, Settings& s) { d.Text(n, s.socketPath); }},
}};

// Every key a mapping anywhere in the configuration record may use; pairs
// with other keys are not even kept while parsing.
constexpr std::array<std::string_view, 10> kConfigKeys{
    "log",   "address",  "port",     "metricsPath", "socket",
    "level", "log_path", "max_size", "max_age",     "path"};
constexpr std::array<std::string_view, 3> kSettingsKeys{"scrape_uri", "insecure", "socket.path"};

}  // namespace

Result<void> DecodeConfig(std::string_view text, Config& cfg) {
  auto doc = yaml::ParseFirstDocument(text, kConfigKeys);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return {};
  Decoder d(**doc);
  d.Record(d.At((*doc)->root), cfg, "exporter.Config", kConfigFields);
  return d.Finish();
}

Result<void> DecodeSettings(std::string_view text, Settings& s) {
  auto doc = yaml::ParseFirstDocument(text, kSettingsKeys);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return Fail("EOF");
  Decoder d(**doc);
  d.Record(d.At((*doc)->root), s, "config.Settings", kSettingsFields);
  return d.Finish();
}

}  // namespace vantorel::config
