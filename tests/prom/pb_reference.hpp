// What libprotobuf itself writes for gathered families: the exporter
// writes the protobuf forms by hand, and these are the bytes and texts it
// must match. Messages are built with the generated setters, every field
// set, as a client library would build them.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include "prom/metrics.pb.h"
#include "prom/registry.hpp"

namespace vantorel::prom::testing {

// The encoders write the model's type numbers as they are: they must be
// metrics.proto's.
static_assert(static_cast<int>(MetricType::Counter) == io::prometheus::client::COUNTER);
static_assert(static_cast<int>(MetricType::Gauge) == io::prometheus::client::GAUGE);
static_assert(static_cast<int>(MetricType::Summary) == io::prometheus::client::SUMMARY);
static_assert(static_cast<int>(MetricType::Untyped) == io::prometheus::client::UNTYPED);
static_assert(static_cast<int>(MetricType::Histogram) == io::prometheus::client::HISTOGRAM);

inline io::prometheus::client::MetricFamily ReferenceMessage(const Family& f) {
  namespace pb = io::prometheus::client;
  pb::MetricFamily mf;
  mf.set_name(f.name);
  mf.set_help(f.help);
  mf.set_type(static_cast<pb::MetricType>(f.type));
  for (const auto& s : f.samples) {
    pb::Metric* m = mf.add_metric();
    for (const auto& l : s.labels) {
      pb::LabelPair* lp = m->add_label();
      lp->set_name(std::string(l.name));
      lp->set_value(std::string(l.value));
    }
    if (f.type == MetricType::Counter) {
      m->mutable_counter()->set_value(s.value);
    } else if (f.type == MetricType::Gauge) {
      m->mutable_gauge()->set_value(s.value);
    } else {
      m->mutable_untyped()->set_value(s.value);
    }
  }
  return mf;
}

// Each non-empty family as a length-prefixed message.
inline std::string ReferenceDelimited(const std::vector<Family>& families) {
  // Texts that are not UTF-8 are written all the same; libprotobuf only
  // complains about them on stderr.
  google::protobuf::LogSilencer quiet;
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    const std::string body = ReferenceMessage(f).SerializeAsString();
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.WriteVarint64(body.size());
    coded.WriteString(body);
  }
  return out;
}

// Each non-empty family printed with UTF-8 kept readable, then a line feed.
inline std::string ReferenceText(const std::vector<Family>& families, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(singleLine);
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    std::string text;
    printer.PrintToString(ReferenceMessage(f), &text);
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace vantorel::prom::testing
