// Samples -> metrics registry -> every exposition encoder, with the round
// trips that exist: the text format read back by a small reader of its own,
// the delimited protobuf form and the compact text form read back with the
// generated classes, gzip inflated again. Names, help texts, label values
// and values are arbitrary; what the registry refuses is left out and what
// it gathers must come back unchanged.
#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "prom/encode.hpp"
#include "prom/gzip.hpp"
#include "prom/metrics.pb.h"
#include "prom/pb_reference.hpp"
#include "prom/registry.hpp"
#include "support/inflate.hpp"
#include "util/text.hpp"

using namespace vantorel;
using namespace vantorel::prom;
namespace pb = io::prometheus::client;

namespace {

struct Planned {
  DescPtr desc;
  MetricType type;
  double value;
  std::vector<std::string> labels;
  bool direct;  // handed over without building a Sample
};

// Announces the descriptors it is given, for the registration checks.
class Announcer final : public Collector {
 public:
  explicit Announcer(std::vector<DescPtr> descs) : descs_(std::move(descs)) {}
  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void Collect(SampleSink&) override {}

 private:
  std::vector<DescPtr> descs_;
};

// A registry takes a descriptor only when it is valid and its name is new
// (to the registry and to the collector announcing it); a name taken again
// is refused as a clash when its help or label names differ, else as a
// duplicate.
void CheckRegistration(const std::vector<DescPtr>& descs) {
  Registry one;
  std::vector<DescPtr> taken;
  bool allValid = true;
  bool distinct = true;
  for (size_t i = 0; i < descs.size(); ++i) {
    const DescPtr& d = descs[i];
    allValid = allValid && !d->err;
    const DescPtr* before = nullptr;
    for (const auto& t : taken) {
      if (t->name == d->name) before = &t;
    }
    for (size_t j = 0; j < i; ++j) distinct = distinct && descs[j]->name != d->name;
    const auto r = one.Register(std::make_shared<Announcer>(std::vector<DescPtr>{d}));
    if (d->err) {
      FUZZ_CHECK(!r && r.error().message == d->err->message);
    } else if (before) {
      const bool clash = (*before)->help != d->help || (*before)->labelNames != d->labelNames;
      FUZZ_CHECK_SHOW(!r && r.error().message.starts_with(clash ? "a previously registered"
                                                                : "duplicate metrics collector"),
                      r ? "" : r.error().message);
    } else {
      FUZZ_CHECK_SHOW(r.has_value(), r.error().message);
      taken.push_back(d);
    }
  }
  Registry all;
  const auto r = all.Register(std::make_shared<Announcer>(descs));
  FUZZ_CHECK(r.has_value() == (allValid && distinct));
}

// Announces nothing, as the exporter's own registry does, so the registry
// takes whatever it is handed and sorts it out while gathering.
class Planner final : public Collector {
 public:
  explicit Planner(std::vector<Planned> plan) : plan_(std::move(plan)) {}
  void Describe(std::vector<DescPtr>&) const override {}
  void Collect(SampleSink& sink) override {
    for (const auto& p : plan_) {
      if (p.direct) {
        const std::vector<std::string_view> views(p.labels.begin(), p.labels.end());
        sink.AddConst(p.desc, p.type, p.value, views);
      } else {
        sink.Add(NewConstMetric(p.desc, p.type, p.value, p.labels));
      }
    }
  }

 private:
  std::vector<Planned> plan_;
};

std::string Name(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    return in.PickValueInArray(
        {"syslog_ng_up", "syslog_ng_source_messages_processed_total", "a", "a:b", "_x", "Z9"});
  }
  return in.ConsumeRandomLengthString(64);
}

std::string LabelName(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.PickValueInArray({"type", "id", "source", "destination", "a"});
  return in.ConsumeRandomLengthString(16);
}

std::string Text(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  return in.ConsumeBool() ? util::ToValidUtf8(s) : s;
}

double Value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return static_cast<double>(in.ConsumeIntegral<uint32_t>());
    case 1:
      return static_cast<double>(in.ConsumeIntegral<int64_t>());
    default:
      return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
  }
}

bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The text format, read back line by line.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : rest_(text) {}

  std::string_view Line() {
    const size_t nl = rest_.find('\n');
    FUZZ_CHECK(nl != std::string_view::npos);
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return line;
  }
  bool Done() const { return rest_.empty(); }

  // "\\" and "\n" always, "\"" in label values, which end at a bare quote.
  static std::string Unescape(std::string_view s, size_t& i, bool quoted) {
    std::string out;
    while (i < s.size() && !(quoted && s[i] == '"')) {
      if (s[i] == '\\') {
        FUZZ_CHECK(i + 1 < s.size());
        const char c = s[i + 1];
        FUZZ_CHECK(c == '\\' || c == 'n' || (quoted && c == '"'));
        out += c == 'n' ? '\n' : c;
        i += 2;
      } else {
        FUZZ_CHECK(s[i] != '\n');
        out += s[i++];
      }
    }
    return out;
  }

 private:
  std::string_view rest_;
};

void CheckText(const std::vector<Family>& families, std::string_view text) {
  TextReader r(text);
  for (const auto& f : families) {
    std::string_view help = r.Line();
    const std::string helpHead = "# HELP " + f.name + " ";
    FUZZ_CHECK_SHOW(help.starts_with(helpHead), help);
    size_t i = helpHead.size();
    FUZZ_CHECK_SHOW(TextReader::Unescape(help, i, false) == f.help && i == help.size(), help);
    FUZZ_CHECK(r.Line() == "# TYPE " + f.name + " " + std::string(TypeName(f.type)));
    for (const auto& s : f.samples) {
      const std::string_view line = r.Line();
      FUZZ_CHECK_SHOW(line.starts_with(f.name), line);
      size_t at = f.name.size();
      if (!s.labels.empty()) {
        for (size_t k = 0; k < s.labels.size(); ++k) {
          FUZZ_CHECK_SHOW(line.substr(at, 1) == (k == 0 ? "{" : ","), line);
          const std::string head = std::string(s.labels[k].name) + "=\"";
          FUZZ_CHECK_SHOW(line.substr(at + 1, head.size()) == head, line);
          at += 1 + head.size();
          FUZZ_CHECK_SHOW(TextReader::Unescape(line, at, true) == s.labels[k].value, line);
          FUZZ_CHECK_SHOW(at < line.size(), line);
          ++at;  // the closing quote
        }
        FUZZ_CHECK_SHOW(line.substr(at, 1) == "}", line);
        ++at;
      }
      FUZZ_CHECK_SHOW(line.substr(at, 1) == " ", line);
      // The shortest text that reads back to the same value.
      const std::string number(line.substr(at + 1));
      char* end = nullptr;
      const double v = std::strtod(number.c_str(), &end);
      FUZZ_CHECK_SHOW(end == number.c_str() + number.size() && SameValue(v, s.value), line);
    }
  }
  FUZZ_CHECK(r.Done());
}

// Binary forms carry the exact bits; text forms print every NaN alike.
void CheckMessage(const Family& f, const pb::MetricFamily& m, bool exact) {
  FUZZ_CHECK(m.name() == f.name && m.help() == f.help);
  FUZZ_CHECK(static_cast<int>(m.type()) == static_cast<int>(f.type));
  FUZZ_CHECK(static_cast<size_t>(m.metric_size()) == f.samples.size());
  for (size_t j = 0; j < f.samples.size(); ++j) {
    const SampleRef& s = f.samples[j];
    const pb::Metric& got = m.metric(static_cast<int>(j));
    FUZZ_CHECK(static_cast<size_t>(got.label_size()) == s.labels.size());
    for (size_t k = 0; k < s.labels.size(); ++k) {
      const auto& l = got.label(static_cast<int>(k));
      FUZZ_CHECK(l.name() == s.labels[k].name && l.value() == s.labels[k].value);
    }
    const double v = f.type == MetricType::Counter ? got.counter().value()
                     : f.type == MetricType::Gauge ? got.gauge().value()
                                                   : got.untyped().value();
    FUZZ_CHECK(exact ? std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(s.value)
                     : SameValue(v, s.value));
  }
}

void CheckDelimited(const std::vector<Family>& families, const std::string& out) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(out.data()),
                                            static_cast<int>(out.size()));
  for (const auto& f : families) {
    uint32_t len = 0;
    FUZZ_CHECK(in.ReadVarint32(&len));
    const auto limit = in.PushLimit(static_cast<int>(len));
    pb::MetricFamily m;
    FUZZ_CHECK(m.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage());
    in.PopLimit(limit);
    CheckMessage(f, m, true);
  }
  FUZZ_CHECK(in.CurrentPosition() == static_cast<int>(out.size()));
}

void CheckCompact(const std::vector<Family>& families, std::string_view out) {
  TextReader r(out);
  for (const auto& f : families) {
    pb::MetricFamily m;
    const std::string line(r.Line());
    FUZZ_CHECK_SHOW(google::protobuf::TextFormat::ParseFromString(line, &m), line);
    CheckMessage(f, m, false);
  }
  FUZZ_CHECK(r.Done());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<DescPtr> descs;
  const int nDescs = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < nDescs; ++i) {
    std::string name = Name(in);
    std::string help = Text(in, 96);
    std::vector<std::string> labels;
    const int nLabels = in.ConsumeIntegralInRange(0, 3);
    for (int k = 0; k < nLabels; ++k) labels.push_back(LabelName(in));
    descs.push_back(NewDesc(std::move(name), std::move(help), std::move(labels)));
  }
  CheckRegistration(descs);
  std::vector<Planned> plan;
  // Past 512 samples of a family the text encoder sizes its output from
  // a sample of them, and may have to grow it on the way.
  while (in.remaining_bytes() > 0 && plan.size() < 1024) {
    Planned p;
    p.desc = descs[in.ConsumeIntegralInRange<size_t>(0, descs.size() - 1)];
    p.type = in.PickValueInArray({MetricType::Gauge, MetricType::Gauge, MetricType::Counter,
                                  MetricType::Untyped, MetricType::Summary});
    p.value = Value(in);
    const size_t n = p.desc->labelNames.size() + (in.ConsumeIntegralInRange(0, 7) == 0 ? 1 : 0);
    for (size_t k = 0; k < n; ++k) p.labels.push_back(Text(in, 48));
    p.direct = in.ConsumeBool();
    plan.push_back(std::move(p));
  }

  Registry registry;
  FUZZ_CHECK(registry.Register(std::make_shared<Planner>(std::move(plan))).has_value());
  const GatherResult g = registry.Gather();
  for (size_t i = 0; i < g.families.size(); ++i) {
    FUZZ_CHECK(!g.families[i].samples.empty());
    if (i > 0) FUZZ_CHECK(g.families[i - 1].name < g.families[i].name);
  }

  std::string text;
  Encode(Format::Text, g.families, text);
  CheckText(g.families, text);
  std::string delimited;
  Encode(Format::ProtoDelimited, g.families, delimited);
  CheckDelimited(g.families, delimited);
  std::string compact;
  Encode(Format::ProtoCompactText, g.families, compact);
  CheckCompact(g.families, compact);
  std::string multiLine;
  Encode(Format::ProtoText, g.families, multiLine);
  // Byte for byte what libprotobuf writes for the same messages.
  FUZZ_CHECK(delimited == prom::testing::ReferenceDelimited(g.families));
  FUZZ_CHECK_SHOW(compact == prom::testing::ReferenceText(g.families, true), compact);
  FUZZ_CHECK_SHOW(multiLine == prom::testing::ReferenceText(g.families, false), multiLine);
  // Concatenated messages read as one merged message holding every sample.
  pb::MetricFamily merged;
  FUZZ_CHECK(google::protobuf::TextFormat::MergeFromString(multiLine, &merged));
  size_t samples = 0;
  for (const auto& f : g.families) samples += f.samples.size();
  FUZZ_CHECK(static_cast<size_t>(merged.metric_size()) == samples);

  auto zipped = Gzip(text);
  FUZZ_CHECK(zipped.has_value());
  bool whole = false;
  const std::string unzipped = vantorel::testing::Inflate(*zipped, &whole);
  FUZZ_CHECK(whole);
  FUZZ_CHECK(unzipped == text);
  return 0;
}
