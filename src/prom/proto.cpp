// The protobuf exposition forms of io.prometheus.client.MetricFamily,
// written without libprotobuf: the messages are a name, a help text, a
// type and a list of label pairs with one value each, and writing them by
// hand costs a fraction of building messages, while the program no longer
// carries (and maps at start) the protobuf runtime. The bytes and texts are
// those libprotobuf writes for the same messages with every field set; the
// tests and the exposition fuzzer compare the two.
#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "prom/encode.hpp"
#include "prom/quote.hpp"
#include "util/bytes.hpp"

namespace vantorel::prom {

namespace {

// Field numbers of metrics.proto.
constexpr uint8_t kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr uint8_t kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricUntyped = 5;
constexpr uint8_t kLabelName = 1, kLabelValue = 2;
constexpr uint8_t kValueField = 1;

constexpr uint8_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2;
// A field's key is a varint of field << 3 | wire type: one byte only while
// the field number is below 16. The writer puts each key in one byte and
// the sizer counts one, so no field number may reach 16.
constexpr uint8_t Tag(uint8_t field, uint8_t wireType) {
  return static_cast<uint8_t>(field << 3 | wireType);
}
static_assert(std::max({kFamilyName, kFamilyHelp, kFamilyType, kFamilyMetric, kMetricLabel,
                        kMetricGauge, kMetricCounter, kMetricUntyped, kLabelName, kLabelValue,
                        kValueField}) < 16,
              "field keys are written as one byte");

// The metric type enum's number: the model numbers its types as
// metrics.proto's MetricType does (the tests check them against the
// generated enum).
constexpr uint64_t TypeNumber(MetricType t) { return static_cast<uint64_t>(t); }
static_assert(TypeNumber(MetricType::Counter) == 0 && TypeNumber(MetricType::Gauge) == 1 &&
                  TypeNumber(MetricType::Summary) == 2 && TypeNumber(MetricType::Untyped) == 3 &&
                  TypeNumber(MetricType::Histogram) == 4,
              "MetricType numbers are those of metrics.proto");

// The enum value's name in the text forms.
std::string_view TypeEnumName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "COUNTER";
    case MetricType::Gauge:
      return "GAUGE";
    case MetricType::Summary:
      return "SUMMARY";
    case MetricType::Histogram:
      return "HISTOGRAM";
    case MetricType::Untyped:
      break;
  }
  return "UNTYPED";
}

// The Metric field holding the value: a type without a single value of its
// own is written as untyped, as it always was.
uint8_t ValueField(MetricType t) {
  return t == MetricType::Gauge     ? kMetricGauge
         : t == MetricType::Counter ? kMetricCounter
                                    : kMetricUntyped;
}

std::string_view ValueFieldName(MetricType t) {
  return t == MetricType::Gauge ? "gauge" : t == MetricType::Counter ? "counter" : "untyped";
}

// ---- delimited ------------------------------------------------------------

// Seven bits a byte; computed without a loop, as it is asked twice for
// every field of every sample.
size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

uint8_t* WriteVarint(uint64_t v, uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

size_t StringFieldSize(std::string_view s) { return 1 + VarintSize(s.size()) + s.size(); }

uint8_t* WriteString(uint8_t field, std::string_view s, uint8_t* p) {
  *p++ = Tag(field, kLengthDelimited);
  p = WriteVarint(s.size(), p);
  return reinterpret_cast<uint8_t*>(
      util::CopyShort(reinterpret_cast<char*>(p), s.data(), s.size()));
}

size_t LabelPairSize(const LabelView& l) {
  return StringFieldSize(l.name) + StringFieldSize(l.value);
}

// Tag, length 9, then the submessage: the value field's tag and the double.
constexpr size_t kValueFieldSize = 1 + 1 + 1 + 8;

[[gnu::always_inline]] inline size_t MetricSize(const SampleRef& s) {
  size_t n = kValueFieldSize;
  for (const auto& l : s.labels) {
    const size_t pair = LabelPairSize(l);
    n += 1 + VarintSize(pair) + pair;
  }
  return n;
}

// Each label pair with its name and value (empty ones too), then the
// value's submessage holding its double, bit for bit.
uint8_t* WriteMetric(const SampleRef& s, MetricType type, uint8_t* p) {
  for (const auto& l : s.labels) {
    *p++ = Tag(kMetricLabel, kLengthDelimited);
    p = WriteVarint(LabelPairSize(l), p);
    p = WriteString(kLabelName, l.name, p);
    p = WriteString(kLabelValue, l.value, p);
  }
  *p++ = Tag(ValueField(type), kLengthDelimited);
  *p++ = 9;
  *p++ = Tag(kValueField, kFixed64);
  const auto bits = std::bit_cast<uint64_t>(s.value);
  for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
  return p;
}

// The size of one MetricFamily message: name, help and type, then each
// Metric as an element of the repeated field.
size_t FamilySize(const Family& f) {
  size_t total =
      StringFieldSize(f.name) + StringFieldSize(f.help) + 1 + VarintSize(TypeNumber(f.type));
  for (const auto& s : f.samples) {
    const size_t n = MetricSize(s);
    total += 1 + VarintSize(n) + n;
  }
  return total;
}

// The message of FamilySize's size, with its length in front. The caller
// sized the buffer from FamilySize: every byte written here must have been
// counted there, and the end is checked against it.
uint8_t* WriteDelimited(const Family& f, size_t size, uint8_t* p) {
  [[maybe_unused]] const uint8_t* const end = p + VarintSize(size) + size;
  p = WriteVarint(size, p);
  p = WriteString(kFamilyName, f.name, p);
  p = WriteString(kFamilyHelp, f.help, p);
  *p++ = Tag(kFamilyType, kVarint);
  p = WriteVarint(TypeNumber(f.type), p);
  for (const auto& s : f.samples) {
    *p++ = Tag(kFamilyMetric, kLengthDelimited);
    p = WriteVarint(MetricSize(s), p);
    p = WriteMetric(s, f.type, p);
  }
  assert(p == end && "the writer wrote what FamilySize counted");
  return p;
}

// Every family with samples, sized first so the output grows once and is
// written without being cleared.
void AppendDelimited(const std::vector<Family>& families, std::string& out) {
  std::vector<size_t> sizes(families.size());
  size_t total = 0;
  for (size_t i = 0; i < families.size(); ++i) {
    if (families[i].samples.empty()) continue;
    sizes[i] = FamilySize(families[i]);
    total += VarintSize(sizes[i]) + sizes[i];
  }
  const size_t at = out.size();
  // The size written is returned, not the one handed in: the library may
  // hand in all of a larger capacity it chose.
  out.resize_and_overwrite(at + total, [&](char* buf, size_t) {
    auto* p = reinterpret_cast<uint8_t*>(buf + at);
    for (size_t i = 0; i < families.size(); ++i) {
      if (!families[i].samples.empty()) p = WriteDelimited(families[i], sizes[i], p);
    }
    const auto written = static_cast<size_t>(reinterpret_cast<char*>(p) - buf);
    assert(written == at + total);
    return written;
  });
}

// ---- text and compact text ------------------------------------------------

// Prints one message field by field. Multi-line: a field per line, two
// spaces of indent per level, "name {" ... "}" around a submessage.
// Single line: each field, "{" and "}" followed by one space.
class TextPrinter {
 public:
  TextPrinter(std::string& out, bool singleLine) : out_(out), singleLine_(singleLine) {}

  // A field whose value the caller writes, then EndField.
  void Field(std::string_view name) {
    Indent();
    out_ += name;
    out_ += ": ";
  }
  void EndField() { out_ += singleLine_ ? ' ' : '\n'; }
  void String(std::string_view name, std::string_view value) {
    Field(name);
    AppendProtoQuoted(out_, value, ProtoDialect::Libprotobuf);
    EndField();
  }
  void Open(std::string_view name) {
    Indent();
    out_ += name;
    out_ += singleLine_ ? " { " : " {\n";
    ++depth_;
  }
  void Close() {
    --depth_;
    Indent();
    out_ += singleLine_ ? "} " : "}\n";
  }

 private:
  void Indent() {
    if (!singleLine_) out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  const bool singleLine_;
  size_t depth_ = 0;
};

void AppendText(const Family& f, bool singleLine, std::string& out) {
  TextPrinter p(out, singleLine);
  p.String("name", f.name);
  p.String("help", f.help);
  p.Field("type");
  out += TypeEnumName(f.type);
  p.EndField();
  for (const auto& s : f.samples) {
    p.Open("metric");
    for (const auto& l : s.labels) {
      p.Open("label");
      p.String("name", l.name);
      p.String("value", l.value);
      p.Close();
    }
    p.Open(ValueFieldName(f.type));
    p.Field("value");
    AppendProtoDouble(out, s.value, ProtoDialect::Libprotobuf);
    p.EndField();
    p.Close();
    p.Close();
  }
}

}  // namespace

void AppendProtoQuoted(std::string& out, std::string_view s, ProtoDialect dialect) {
  const bool utf8 = dialect == ProtoDialect::Libprotobuf;
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (utf8 && c == '\'') {
          out += "\\'";
        } else if ((c >= 0x20 && c < 0x7F) || (utf8 && c >= 0x80)) {
          out += ch;
        } else {
          const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                static_cast<char>('0' + ((c >> 3) & 7)),
                                static_cast<char>('0' + (c & 7))};
          out.append(octal, 4);
        }
    }
  }
  out += '"';
}

void AppendProtoDouble(std::string& out, double v, ProtoDialect dialect) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // 32 bytes hold every form below: at most 17 digits, a sign, a point and
  // "e-308".
  char buf[32];
  char* end;
  if (dialect == ProtoDialect::Go) {
    end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general).ptr;
  } else {
    end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15).ptr;
    double back = 0;
    std::from_chars(buf, end, back);
    if (back != v) {
      end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17).ptr;
    }
  }
  out.append(buf, end);
}

void EncodeProto(Format format, const std::vector<Family>& families, std::string& out) {
  if (format == Format::ProtoDelimited) {
    AppendDelimited(families, out);
    return;
  }
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    // The text forms are for people reading a scrape: one family each,
    // followed by an empty line (multi-line) or a line feed (compact).
    AppendText(f, format == Format::ProtoCompactText, out);
    out += '\n';
  }
}

}  // namespace vantorel::prom
