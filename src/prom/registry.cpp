#include "prom/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vantorel::prom {

Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<DescPtr> descs;
  collector->Describe(descs);
  util::MutexLock lock(mu_);
  for (size_t i = 0; i < descs.size(); ++i) {
    const auto& d = descs[i];
    if (d->err) return std::unexpected(*d->err);
    auto clash = [&](const DescPtr& other) {
      return other->help != d->help || other->labelNames != d->labelNames;
    };
    if (auto it = descs_.find(d->name); it != descs_.end()) {
      if (clash(it->second)) {
        return Fail(fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            util::Quote(d->name)));
      }
      return Fail("duplicate metrics collector registration attempted");
    }
    for (size_t j = 0; j < i; ++j) {
      if (descs[j]->name == d->name) {
        return Fail("descriptor " + util::Quote(d->name) +
                    " already exists with the same fully-qualified name and const label values");
      }
    }
  }
  for (const auto& d : descs) descs_.emplace(d->name, d);
  collectors_.push_back(std::move(collector));
  return {};
}

namespace {

// Go's protobuf text quoting, which the registry's error texts use: only
// printable ASCII stays as it is, every other byte becomes an octal escape.
void AppendProtoQuoted(std::string& out, std::string_view s) {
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
        if (c >= 0x20 && c < 0x7F) {
          out += ch;
        } else {
          out += fmt::format("\\{:03o}", c);
        }
    }
  }
  out += '"';
}

void AppendProtoDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
    out.append(buf, r.ptr);
  }
}

struct Entry {
  Sample sample;
  size_t seq;  // collection order, so errors come out in that order
};

struct PendingFamily {
  Family family;
  DescPtr firstDesc;  // holds the name the family index points into
  std::vector<Entry> entries;
};

bool LessByLabels(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  // Equal values under other label names are different series; keep them
  // in a fixed order so duplicates end up next to each other.
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  return false;
}

bool SameSeries(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) {
      return false;
    }
  }
  return true;
}

// Consumes samples while the collectors hand them over, grouping them by
// family and checking that a family's samples agree on help and type.
class GatherSink final : public SampleSink {
 public:
  void Add(Result<Sample> s) override {
    const size_t seq = seq_++;
    if (!s) {
      errors.push_back({seq, std::move(s.error().message)});
      return;
    }
    const Desc* desc = s->desc.get();
    size_t idx;
    if (desc == lastDesc_.get()) {
      idx = lastIdx_;
    } else {
      auto [it, fresh] = byName_.try_emplace(desc->name, families.size());
      idx = it->second;
      if (fresh) {
        PendingFamily pf;
        pf.family.name = desc->name;
        pf.family.help = desc->help;
        pf.family.type = s->type;
        pf.firstDesc = s->desc;
        families.push_back(std::move(pf));
      }
      lastDesc_ = s->desc;
      lastIdx_ = idx;
    }
    auto& pf = families[idx];
    if (desc != pf.firstDesc.get() && desc->help != pf.family.help) {
      errors.push_back({seq, fmt::format("collected metric {} {} has help {} but should have {}",
                                         desc->name, CompactSampleText(*s), util::Quote(desc->help),
                                         util::Quote(pf.family.help))});
      return;
    }
    if (s->type != pf.family.type) {
      auto word = std::string(TypeName(pf.family.type));
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      errors.push_back({seq, fmt::format("collected metric {} {} should be a {}", desc->name,
                                         CompactSampleText(*s), word)});
      return;
    }
    pf.entries.push_back({std::move(*s), seq});
  }

  std::vector<PendingFamily> families;
  std::vector<std::pair<size_t, std::string>> errors;

 private:
  size_t seq_ = 0;
  DescPtr lastDesc_;  // held, so its address cannot be reused by another descriptor
  size_t lastIdx_ = 0;
  std::unordered_map<std::string_view, size_t> byName_;  // views into the descriptors
};

}  // namespace

std::string CompactSampleText(const Sample& s) {
  std::string out;
  for (const auto& l : s.labels) {
    out += "label:<name:";
    AppendProtoQuoted(out, l.name);
    out += " value:";
    AppendProtoQuoted(out, l.value);
    out += " > ";
  }
  out += TypeName(s.type);
  out += ":<value:";
  AppendProtoDouble(out, s.value);
  out += " > ";
  return out;
}

GatherResult Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    util::MutexLock lock(mu_);
    collectors = collectors_;
  }
  GatherSink sink;
  for (const auto& c : collectors) c->Collect(sink);

  GatherResult result;
  auto& errors = sink.errors;
  result.families.reserve(sink.families.size());
  for (auto& pf : sink.families) {
    auto& entries = pf.entries;
    // Stable, so of two equal samples the one collected later is the
    // duplicate that gets reported.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return LessByLabels(a.sample, b.sample);
    });
    auto& samples = pf.family.samples;
    samples.reserve(entries.size());
    for (auto& e : entries) {
      if (!samples.empty() && SameSeries(samples.back(), e.sample)) {
        errors.push_back(
            {e.seq, fmt::format("collected metric {} {{ {}}} was collected before with the same "
                                "name and label values",
                                util::Quote(pf.family.name), CompactSampleText(e.sample))});
        continue;
      }
      samples.push_back(std::move(e.sample));
    }
    if (!samples.empty()) result.families.push_back(std::move(pf.family));
  }
  std::sort(result.families.begin(), result.families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });

  if (errors.size() == 1) {
    result.error = Error{std::move(errors[0].second)};
  } else if (!errors.empty()) {
    std::stable_sort(errors.begin(), errors.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = fmt::format("{} error(s) occurred:", errors.size());
    for (const auto& [_, msg] : errors) {
      text += "\n* ";
      text += msg;
    }
    result.error = Error{std::move(text)};
  }
  return result;
}

}  // namespace vantorel::prom
