// The protobuf exposition forms, written through libprotobuf.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "prom/encode.hpp"
#include "prom/metrics.pb.h"

namespace vantorel::prom {

namespace pb = io::prometheus::client;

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

// Fills msg from f, reusing the sub-messages msg already holds so that a
// family of the same shape as the last one costs no allocation.
void Fill(const Family& f, pb::MetricFamily& msg) {
  msg.set_name(f.name);
  msg.set_help(f.help);
  msg.set_type(ToProto(f.type));
  auto* metrics = msg.mutable_metric();
  while (metrics->size() > static_cast<int>(f.samples.size())) metrics->RemoveLast();
  for (size_t i = 0; i < f.samples.size(); ++i) {
    const auto& s = f.samples[i];
    pb::Metric* m = static_cast<int>(i) < metrics->size() ? metrics->Mutable(static_cast<int>(i))
                                                          : metrics->Add();
    auto* labels = m->mutable_label();
    while (labels->size() > static_cast<int>(s.labels.size())) labels->RemoveLast();
    for (size_t j = 0; j < s.labels.size(); ++j) {
      pb::LabelPair* l = static_cast<int>(j) < labels->size() ? labels->Mutable(static_cast<int>(j))
                                                              : labels->Add();
      l->set_name(s.labels[j].name);
      l->set_value(s.labels[j].value);
    }
    m->clear_gauge();
    m->clear_counter();
    m->clear_untyped();
    switch (s.type) {
      case MetricType::Counter:
        m->mutable_counter()->set_value(s.value);
        break;
      case MetricType::Gauge:
        m->mutable_gauge()->set_value(s.value);
        break;
      default:
        m->mutable_untyped()->set_value(s.value);
        break;
    }
  }
}

}  // namespace

void EncodeProto(Format format, const std::vector<Family>& families, std::string& out) {
  pb::MetricFamily msg;
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(format == Format::ProtoCompactText);
  std::string text;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    Fill(f, msg);
    if (format == Format::ProtoDelimited) {
      const size_t size = msg.ByteSizeLong();
      uint8_t head[10];
      const uint8_t* headEnd = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(
          static_cast<uint64_t>(size), head);
      out.append(reinterpret_cast<const char*>(head), static_cast<size_t>(headEnd - head));
      const size_t at = out.size();
      out.resize(at + size);
      msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at));
    } else {
      text.clear();
      printer.PrintToString(msg, &text);
      out += text;
      out += '\n';
    }
  }
}

}  // namespace vantorel::prom
