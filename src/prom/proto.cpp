// The protobuf exposition forms, written through libprotobuf.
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
    l->set_name(lv.name.data(), lv.name.size());
    l->set_value(lv.value.data(), lv.value.size());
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

// One MetricFamily message with its length in front. The family's fields
// and each Metric are serialised by libprotobuf; the Metrics are written
// one after another as the elements of the repeated field, so a family of
// any size needs one reused Metric instead of a message tree as large as
// the scrape.
void AppendDelimited(const Family& f, pb::MetricFamily& head, pb::Metric& m, std::string& out) {
  FillHead(f, head);
  const size_t headSize = head.ByteSizeLong();
  constexpr uint32_t kMetricTag = WireFormatLite::MakeTag(
      pb::MetricFamily::kMetricFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  const size_t tagSize = CodedOutputStream::VarintSize32(kMetricTag);
  size_t total = headSize;
  for (const auto& s : f.samples) {
    FillMetric(s, f.type, m);
    const size_t n = m.ByteSizeLong();
    total += tagSize + CodedOutputStream::VarintSize64(n) + n;
  }
  AppendVarint(out, total);
  size_t at = out.size();
  out.resize(at + total);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
  p = head.SerializeWithCachedSizesToArray(p);
  for (const auto& s : f.samples) {
    FillMetric(s, f.type, m);
    const size_t n = m.ByteSizeLong();  // also caches the sizes serialising needs
    p = CodedOutputStream::WriteVarint32ToArray(kMetricTag, p);
    p = CodedOutputStream::WriteVarint64ToArray(n, p);
    p = m.SerializeWithCachedSizesToArray(p);
  }
}

}  // namespace

void EncodeProto(Format format, const std::vector<Family>& families, std::string& out) {
  if (format == Format::ProtoDelimited) {
    pb::MetricFamily head;
    pb::Metric m;
    for (const auto& f : families) {
      if (!f.samples.empty()) AppendDelimited(f, head, m, out);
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
