#include "prom/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "prom/quote.hpp"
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

struct Entry {
  SampleRef sample;
  size_t seq;    // collection order, so errors come out in that order
  uint64_t key;  // orders by the first label value where it can, see SortKeys
};

struct PendingFamily {
  Family family;
  const Desc* firstDesc;  // kept alive by the store
  std::vector<Entry> entries;
};

// Fewer labels first, then by values; equal values under other label
// names are different series, kept in a fixed order so duplicates end up
// next to each other.
int CompareLabels(std::span<const LabelView> a, std::span<const LabelView> b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (int c = a[i].value.compare(b[i].value)) return c;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (int c = a[i].name.compare(b[i].name)) return c;
  }
  return 0;
}

// A sample's own label pairs, copied into the store.
std::span<const LabelView> CopyLabels(SampleStore& store, const std::vector<LabelPair>& pairs) {
  LabelView* labels = store.NewLabels(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    labels[i] = {store.Copy(pairs[i].name), store.Copy(pairs[i].value)};
  }
  return {labels, pairs.size()};
}

// Gives each entry the 8 bytes of its first label value that follow the
// prefix all of them share, big-endian and zero-padded: where two keys
// differ they order the samples as CompareLabels does, so most comparisons
// of a sort are one integer comparison instead of a string comparison.
// Entries of other label counts are compared in full anyway, so they get 0.
void SortKeys(std::vector<Entry>& entries) {
  if (entries.empty() || entries[0].sample.labels.empty()) return;
  const size_t count = entries[0].sample.labels.size();
  std::string_view first = entries[0].sample.labels[0].value;
  size_t common = first.size();
  for (const auto& e : entries) {
    if (e.sample.labels.size() != count) return;
    const std::string_view v = e.sample.labels[0].value;
    size_t n = 0;
    const size_t most = std::min(common, v.size());
    while (n < most && v[n] == first[n]) ++n;
    common = n;
  }
  for (auto& e : entries) {
    const std::string_view v = e.sample.labels[0].value;
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i) {
      const size_t at = common + i;
      key = (key << 8) | (at < v.size() ? static_cast<unsigned char>(v[at]) : 0U);
    }
    e.key = key;
  }
}

// Consumes samples while the collectors hand them over, grouping them by
// family and checking that a family's samples agree on help and type.
class GatherSink final : public SampleSink {
 public:
  GatherSink() : store(std::make_shared<SampleStore>()) {}

  void Add(Result<Sample> s) override {
    const size_t seq = seq_++;
    if (!s) {
      errors.push_back({seq, std::move(s.error().message)});
      return;
    }
    Place(s->desc, s->type, SampleRef{CopyLabels(*store, s->labels), s->value}, seq);
  }

  void AddConst(const DescPtr& desc, MetricType type, double value,
                std::span<const std::string_view> labelValues) override {
    const size_t seq = seq_++;
    if (auto err = CheckConstMetric(*desc, type, labelValues)) {
      errors.push_back({seq, std::move(err->message)});
      return;
    }
    const size_t n = labelValues.size();
    LabelView* labels = store->NewLabels(n);
    // Names point into the descriptor, which Place keeps.
    for (size_t i = 0; i < n; ++i) {
      const size_t k = desc->labelOrder[i];
      labels[i] = {desc->labelNames[k], store->Copy(labelValues[k])};
    }
    Place(desc, type, SampleRef{{labels, n}, value}, seq);
  }

  std::shared_ptr<SampleStore> store;
  std::vector<PendingFamily> families;
  std::vector<std::pair<size_t, std::string>> errors;

 private:
  void Place(const DescPtr& d, MetricType type, SampleRef sample, size_t seq) {
    const Desc* desc = d.get();
    size_t idx;
    if (desc == lastDesc_) {
      idx = lastIdx_;
    } else {
      if (kept_.insert(desc).second) store->Keep(d);
      auto [it, fresh] = byName_.try_emplace(desc->name, families.size());
      idx = it->second;
      if (fresh) {
        PendingFamily pf;
        pf.family.name = desc->name;
        pf.family.help = desc->help;
        pf.family.type = type;
        pf.firstDesc = desc;
        families.push_back(std::move(pf));
      }
      lastDesc_ = desc;
      lastIdx_ = idx;
    }
    auto& pf = families[idx];
    if (desc != pf.firstDesc && desc->help != pf.family.help) {
      errors.push_back(
          {seq, fmt::format("collected metric {} {} has help {} but should have {}", desc->name,
                            CompactSampleText(sample.labels, type, sample.value),
                            util::Quote(desc->help), util::Quote(pf.family.help))});
      return;
    }
    if (type != pf.family.type) {
      auto word = std::string(TypeName(pf.family.type));
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      errors.push_back(
          {seq, fmt::format("collected metric {} {} should be a {}", desc->name,
                            CompactSampleText(sample.labels, type, sample.value), word)});
      return;
    }
    pf.entries.push_back({sample, seq, 0});
  }

  size_t seq_ = 0;
  const Desc* lastDesc_ = nullptr;  // kept by the store, so never reused meanwhile
  size_t lastIdx_ = 0;
  std::unordered_set<const Desc*> kept_;
  std::unordered_map<std::string_view, size_t> byName_;  // views into the descriptors
};

}  // namespace

LabelView* SampleStore::NewLabels(size_t n) {
  if (n == 0) return nullptr;
  return static_cast<LabelView*>(Take(n * sizeof(LabelView), alignof(LabelView)));
}

std::string_view SampleStore::Copy(std::string_view text) {
  if (text.empty()) return {};
  auto* p = static_cast<char*>(Take(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

void* SampleStore::TakeNewBlock(size_t bytes) {
  // Large enough that a scrape of 100,000 samples needs a few hundred
  // blocks, small enough that a scrape of ten wastes little. A block starts
  // aligned for any label array.
  constexpr size_t kBlock = size_t{32} << 10;
  const size_t size = std::max(kBlock, bytes);
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
  std::byte* p = blocks_.back().get();
  next_ = p + bytes;
  left_ = size - bytes;
  return p;
}

Family MakeFamily(std::string name, std::string help, MetricType type,
                  const std::vector<Sample>& samples) {
  auto store = std::make_shared<SampleStore>();
  Family f{std::move(name), std::move(help), type, {}, store};
  for (const auto& s : samples) {
    f.samples.push_back({CopyLabels(*store, s.labels), s.value});
  }
  return f;
}

std::string CompactSampleText(std::span<const LabelView> labels, MetricType type, double value) {
  std::string out;
  for (const auto& l : labels) {
    out += "label:<name:";
    AppendProtoQuoted(out, l.name, ProtoDialect::Go);
    out += " value:";
    AppendProtoQuoted(out, l.value, ProtoDialect::Go);
    out += " > ";
  }
  out += TypeName(type);
  out += ":<value:";
  AppendProtoDouble(out, value, ProtoDialect::Go);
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
    // Ties go by collection order, so of two equal samples the one
    // collected later is the duplicate that gets reported.
    SortKeys(entries);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.key != b.key) return a.key < b.key;
      const int c = CompareLabels(a.sample.labels, b.sample.labels);
      return c != 0 ? c < 0 : a.seq < b.seq;
    });
    auto& samples = pf.family.samples;
    samples.reserve(entries.size());
    for (const auto& e : entries) {
      if (!samples.empty() && CompareLabels(samples.back().labels, e.sample.labels) == 0) {
        errors.push_back(
            {e.seq,
             fmt::format("collected metric {} {{ {}}} was collected before with the same "
                         "name and label values",
                         util::Quote(pf.family.name),
                         CompactSampleText(e.sample.labels, pf.family.type, e.sample.value))});
        continue;
      }
      samples.push_back(e.sample);
    }
    std::vector<Entry>().swap(entries);
    pf.family.store = sink.store;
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
