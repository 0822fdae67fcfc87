// The records' side of decoding: which key fills which field of the
// configuration and settings records. How a node becomes a text, an
// integer, a duration or a boolean is document.hpp's, shared with the web
// configuration.
#include <array>
#include <string>
#include <vector>

#include "config/document.hpp"
#include "config/load.hpp"
#include "config/scalar.hpp"

namespace vantorel::config {

namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarKind;

// Passed to every field decoder when a whole record is null.
const Node kNullNode{};

// Fills records from a parsed document. A mismatch is noted and decoding goes on, so good fields
// are still written and Finish reports all the bad ones together. The document is held by
// reference and must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(const yaml::Document& doc) : doc_(doc) {}

  const Node& At(int32_t i) const { return doc_.At(i); }

  void Mismatch(const Node& n, ScalarKind resolved, std::string_view into) {
    errors_.push_back(yaml::MismatchLine(n, resolved, into));
  }

  void Text(const Node& n, std::string& out) { yaml::ReadText(n, out, errors_); }

  // An integer field; durations also take duration texts.
  void Integer(const Node& n, int64_t& out, bool duration) {
    yaml::ReadInteger(n, out, duration, errors_);
  }

  void Boolean(const Node& n, bool& out) { yaml::ReadBool(n, out, errors_); }

  template <class T>
  struct Field {
    std::string_view key;
    // A plain function pointer, so the table lambdas cannot capture and get the decoder as an
    // argument.
    void (*decode)(Decoder&, const Node&, T&);
  };

  // A record: a mapping fills the fields it names, null zeroes them all,
  // anything else is one mismatch of the whole record.
  template <class T, size_t N>
  void Record(const Node& n, T& out, std::string_view typeName,
              const std::array<Field<T>, N>& fields) {
    switch (n.kind) {
      case NodeKind::Null:
        // Null differs from an absent key, which leaves the field alone: a bare "log:" empties
        // level, log_path and max_size and sets max_age to 0, in place of their defaults.
        for (const auto& f : fields) f.decode(*this, kNullNode, out);
        return;
      case NodeKind::Scalar: {
        const yaml::Scalar r = yaml::Resolve(n);
        if (r.kind == ScalarKind::Null) {
          for (const auto& f : fields) f.decode(*this, kNullNode, out);
        } else {
          Mismatch(n, r.kind, typeName);
        }
        return;
      }
      case NodeKind::Sequence:
        // The kind passed here does not show: for a sequence without an explicit tag the message
        // says !!seq.
        Mismatch(n, ScalarKind::Str, typeName);
        return;
      case NodeKind::Mapping:
        break;
    }
    // Nesting follows the record types, not the document, so an alias to an enclosing mapping
    // cannot recurse without end.
    for (const auto& [k, v] : n.pairs) {
      const Node& key = At(k);
      if (key.kind == NodeKind::Sequence || key.kind == NodeKind::Mapping) {
        Mismatch(key, ScalarKind::Str, "string");
        continue;
      }
      // A negative index means the value was not kept while parsing, so there is no node to decode
      // and the field keeps its value.
      if (v < 0) continue;
      // A key without a field here is ignored. That includes keys known at another level, such as
      // "level" at the root, since the parser filters by one list for all levels. A repeated key
      // is decoded again, so a later valid value wins.
      for (const auto& f : fields) {
        if (f.key == key.value) {
          f.decode(*this, At(v), out);
          break;
        }
      }
    }
  }

  Result<void> Finish() const { return yaml::UnmarshalErrors(errors_); }

 private:
  const yaml::Document& doc_;
  std::vector<std::string> errors_;
};

using D = Decoder;

// max_age is the one duration: a bare integer is stored unchanged as nanoseconds, and a duration
// text is accepted too.
const std::array<D::Field<LoggerConfig>, 4> kLoggerFields{{
    {"level", [](D& d, const Node& n, LoggerConfig& c) { d.Text(n, c.level); }},
    {"log_path", [](D& d, const Node& n, LoggerConfig& c) { d.Text(n, c.logPath); }},
    {"max_size", [](D& d, const Node& n, LoggerConfig& c) { d.Text(n, c.maxSize); }},
    {"max_age", [](D& d, const Node& n, LoggerConfig& c) { d.Integer(n, c.maxAge, true); }},
}};

const std::array<D::Field<SocketConfig>, 1> kSocketFields{{
    {"path", [](D& d, const Node& n, SocketConfig& c) { d.Text(n, c.path); }},
}};

// The port is not a duration, so a quoted "8080" resolves to text and is reported as a mismatch,
// not converted. The type names given to Record appear in such messages.
const std::array<D::Field<Config>, 5> kConfigFields{{
    {"log", [](D& d, const Node& n,
               Config& c) { d.Record(n, c.logging, "logger.Config", kLoggerFields); }},
    {"address", [](D& d, const Node& n, Config& c) { d.Text(n, c.address); }},
    {"port", [](D& d, const Node& n, Config& c) { d.Integer(n, c.port, false); }},
    {"metricsPath", [](D& d, const Node& n, Config& c) { d.Text(n, c.metricsPath); }},
    {"socket", [](D& d, const Node& n,
                  Config& c) { d.Record(n, c.socket, "exporter.SocketConfig", kSocketFields); }},
}};

// "socket.path" is a single key containing a dot; a "path" nested under "socket" does not fill it.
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
// Must list every key of kSettingsFields: a key missing here is dropped while parsing, and its
// field would silently never be filled.
constexpr std::array<std::string_view, 3> kSettingsKeys{"scrape_uri", "insecure", "socket.path"};

}  // namespace

// Overlays the file on whatever cfg already holds, so the caller supplies the defaults. A syntax
// error leaves cfg untouched, while mismatches return an error with the other fields already
// written.
Result<void> DecodeConfig(std::string_view text, Config& cfg) {
  auto doc = yaml::ParseFirstDocument(text, kConfigKeys);
  if (!doc) return std::unexpected(doc.error());
  // A text without any document succeeds and changes nothing. A lone "---" is different: it is a
  // document with a null root, which zeroes the whole record.
  if (!*doc) return {};
  Decoder d(**doc);
  d.Record(d.At((*doc)->root), cfg, "exporter.Config", kConfigFields);
  return d.Finish();
}

Result<void> DecodeSettings(std::string_view text, Settings& s) {
  auto doc = yaml::ParseFirstDocument(text, kSettingsKeys);
  if (!doc) return std::unexpected(doc.error());
  // Unlike DecodeConfig, a text without a document is an error here.
  if (!*doc) return Fail("EOF");
  Decoder d(**doc);
  d.Record(d.At((*doc)->root), s, "config.Settings", kSettingsFields);
  return d.Finish();
}

}  // namespace vantorel::config
