// The protobuf exposition forms, written through libprotobuf.
#include <bit>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include "prom/encode.hpp"
#include "prom/metrics.pb.h"

namespace vantorel::prom {

namespace pb = io::prometheus::client;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

namespace {

pb::MetricType ToProto(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return pb::COUNTER;
    case MetricType::Gauge:
      return pb::GAUGE;
    case MetricType::Summary:
      return pb::SUMMARY;
    case MetricType::Histogram:
      return pb::HISTOGRAM;
    case MetricType::Untyped:
      break;
  }
  return pb::UNTYPED;
}

// Fills m from s, reusing the label messages and string buffers m already
// holds, so that after the first few samples filling allocates nothing.
void FillMetric(const SampleRef& s, MetricType type, pb::Metric& m) {
  auto* labels = m.mutable_label();
  const int n = static_cast<int>(s.labels.size());
  while (labels->size() > n) labels->RemoveLast();
  for (int j = 0; j < n; ++j) {
    pb::LabelPair* l = j < labels->size() ? labels->Mutable(j) : labels->Add();
    const LabelView& lv = s.labels[static_cast<size_t>(j)];
    // assign reuses the string's buffer; set_name(data, size) would build
    // a new string each time.
    l->mutable_name()->assign(lv.name.data(), lv.name.size());
    l->mutable_value()->assign(lv.value.data(), lv.value.size());
  }
  if (type != MetricType::Gauge && m.has_gauge()) m.clear_gauge();
  if (type != MetricType::Counter && m.has_counter()) m.clear_counter();
  if (type != MetricType::Untyped && m.has_untyped()) m.clear_untyped();
  switch (type) {
    case MetricType::Counter:
      m.mutable_counter()->set_value(s.value);
      break;
    case MetricType::Gauge:
      m.mutable_gauge()->set_value(s.value);
      break;
    default:
      m.mutable_untyped()->set_value(s.value);
      break;
  }
}

void FillHead(const Family& f, pb::MetricFamily& msg) {
  msg.set_name(f.name);
  msg.set_help(f.help);
  msg.set_type(ToProto(f.type));
}

void AppendVarint(std::string& out, uint64_t v) {
  uint8_t buf[10];
  const uint8_t* end = CodedOutputStream::WriteVarint64ToArray(v, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

// The Metric messages are written by hand: a label list and one value is
// all they ever hold, and filling, sizing and serialising a message per
// sample cost several times the bytes themselves. The bytes are the ones
// libprotobuf writes for the same message with every field set: each
// LabelPair with its name and value (empty ones too), then the value's
// submessage (gauge 2, counter 3, untyped 5) holding its double.
constexpr uint8_t kLengthDelimited = 2;
constexpr uint8_t Tag(uint8_t field, uint8_t wireType) {
  return static_cast<uint8_t>(field << 3 | wireType);
}

size_t StringFieldSize(std::string_view s) {
  return 1 + CodedOutputStream::VarintSize64(s.size()) + s.size();
}

size_t LabelPairSize(const LabelView& l) {
  return StringFieldSize(l.name) + StringFieldSize(l.value);
}

// Tag, length 9, then the submessage: tag of field 1 (fixed64) and the double.
constexpr size_t kValueFieldSize = 1 + 1 + 1 + 8;

size_t MetricSize(const SampleRef& s) {
  size_t n = kValueFieldSize;
  for (const auto& l : s.labels) {
    const size_t pair = LabelPairSize(l);
    n += 1 + CodedOutputStream::VarintSize64(pair) + pair;
  }
  return n;
}

uint8_t* WriteString(uint8_t field, std::string_view s, uint8_t* p) {
  *p++ = Tag(field, kLengthDelimited);
  p = CodedOutputStream::WriteVarint64ToArray(s.size(), p);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());  // an empty view may have no data
  return p + s.size();
}

uint8_t* WriteMetric(const SampleRef& s, MetricType type, uint8_t* p) {
  for (const auto& l : s.labels) {
    *p++ = Tag(pb::Metric::kLabelFieldNumber, kLengthDelimited);
    p = CodedOutputStream::WriteVarint64ToArray(LabelPairSize(l), p);
    p = WriteString(pb::LabelPair::kNameFieldNumber, l.name, p);
    p = WriteString(pb::LabelPair::kValueFieldNumber, l.value, p);
  }
  const int field = type == MetricType::Gauge     ? pb::Metric::kGaugeFieldNumber
                    : type == MetricType::Counter ? pb::Metric::kCounterFieldNumber
                                                  : pb::Metric::kUntypedFieldNumber;
  *p++ = Tag(static_cast<uint8_t>(field), kLengthDelimited);
  *p++ = 9;
  *p++ = Tag(pb::Gauge::kValueFieldNumber, WireFormatLite::WIRETYPE_FIXED64);
  return CodedOutputStream::WriteLittleEndian64ToArray(std::bit_cast<uint64_t>(s.value), p);
}

// One MetricFamily message with its length in front: the family's own
// fields serialised by libprotobuf, then each Metric as an element of the
// repeated field.
void AppendDelimited(const Family& f, pb::MetricFamily& head, std::string& out) {
  FillHead(f, head);
  const size_t headSize = head.ByteSizeLong();
  constexpr uint8_t kMetricTag = Tag(pb::MetricFamily::kMetricFieldNumber, kLengthDelimited);
  size_t total = headSize;
  for (const auto& s : f.samples) {
    const size_t n = MetricSize(s);
    total += 1 + CodedOutputStream::VarintSize64(n) + n;
  }
  AppendVarint(out, total);
  const size_t at = out.size();
  out.resize(at + total);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
  p = head.SerializeWithCachedSizesToArray(p);
  for (const auto& s : f.samples) {
    *p++ = kMetricTag;
    p = CodedOutputStream::WriteVarint64ToArray(MetricSize(s), p);
    p = WriteMetric(s, f.type, p);
  }
}

}  // namespace

void EncodeProto(Format format, const std::vector<Family>& families, std::string& out) {
  if (format == Format::ProtoDelimited) {
    pb::MetricFamily head;
    for (const auto& f : families) {
      if (!f.samples.empty()) AppendDelimited(f, head, out);
    }
    return;
  }
  // The text forms are for people reading a scrape; they print whole
  // messages.
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(format == Format::ProtoCompactText);
  std::string text;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    pb::MetricFamily msg;
    FillHead(f, msg);
    for (const auto& s : f.samples) FillMetric(s, f.type, *msg.add_metric());
    text.clear();
    printer.PrintToString(msg, &text);
    out += text;
    out += '\n';
  }
}

}  // namespace vantorel::prom
