// Exposition encoding of 100,000 gauge samples with three labels: text,
// text + gzip and delimited protobuf, each against a plain memcpy of the
// bytes it writes; and the peak heap of gathering that many samples.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "prom/encode.hpp"
#include "prom/gzip.hpp"
#include "prom/registry.hpp"

// Heap accounting for the whole binary: calls, live bytes and their peak.
namespace {
std::atomic<long> gAllocs{0};
std::atomic<long> gLive{0};
std::atomic<long> gPeak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  const long live = gLive.fetch_add(static_cast<long>(malloc_usable_size(p))) +
                    static_cast<long>(malloc_usable_size(p));
  long peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  gLive.fetch_sub(static_cast<long>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace vantorel::prom {
namespace {

constexpr int kSamples = 100000;
constexpr int kFamilies = 5;

const char* const kNames[kFamilies] = {
    "syslog_ng_destination_bytes_stored_total", "syslog_ng_destination_messages_dropped_total",
    "syslog_ng_destination_messages_processed_total", "syslog_ng_destination_messages_stored_total",
    "syslog_ng_destination_messages_written_total"};

// The label values and numbers of a large syslog-ng installation.
struct Rows {
  std::vector<DescPtr> descs;
  std::vector<std::string> ids, instances;
  Rows() {
    for (const char* n : kNames) {
      descs.push_back(
          NewDesc(n, "Number of messages for this destination.", {"type", "id", "destination"}));
    }
    for (int i = 0; i < kSamples / kFamilies; ++i) {
      ids.push_back(fmt::format("d_remote_{}#{}", i % 97, i));
      instances.push_back(fmt::format("/var/log/hosts/host-{:05d}/messages.log", i));
    }
  }
};

const Rows& TheRows() {
  static const Rows rows;
  return rows;
}

class RowsCollector final : public Collector {
 public:
  void Describe(std::vector<DescPtr>&) const override {}
  void Collect(SampleSink& sink) override {
    const auto& r = TheRows();
    for (size_t f = 0; f < r.descs.size(); ++f) {
      for (size_t i = 0; i < r.ids.size(); ++i) {
        sink.Add(NewConstMetric(r.descs[f], MetricType::Gauge, static_cast<double>(i * 7919 + f),
                                {"dst.file", r.ids[i], r.instances[i]}));
      }
    }
  }
};

const GatherResult& Gathered() {
  static const GatherResult g = [] {
    Registry reg;
    (void)reg.Register(std::make_shared<RowsCollector>());
    return reg.Gather();
  }();
  return g;
}

// CPU time of the calling thread: the machine may be shared, and time
// spent waiting for a core is no part of either figure.
double CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Nanoseconds one memcpy of n bytes takes into a warm buffer.
double MemcpyNs(size_t n) {
  std::string src(n, 'x'), dst(n, 'y');
  int rounds = 0;
  const double start = CpuNs();
  double now = start;
  while (now - start < 300e6) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    ++rounds;
    now = CpuNs();
  }
  return (now - start) / rounds;
}

// Runs one encoding per iteration and reports ns per sample, MB/s of
// output, heap allocations per sample and the time as a multiple of
// memcpy-ing the output. fresh: a new output string every time, as the
// handler does; otherwise a reused one, the encoder alone.
template <class Fn>
void RunEncoding(benchmark::State& state, Fn encode, bool fresh) {
  const auto& g = Gathered();
  std::string out;
  encode(g.families, out);
  const size_t bytes = out.size();
  long allocs = 0;
  double ns = 0;
  for (auto _ : state) {
    if (fresh) {
      std::string().swap(out);
    } else {
      out.clear();
    }
    const long before = gAllocs.load();
    const double t0 = CpuNs();
    encode(g.families, out);
    ns += CpuNs() - t0;
    allocs += gAllocs.load() - before;
    benchmark::DoNotOptimize(out.data());
  }
  const double iters = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ns_per_sample"] = ns / iters / kSamples;
  state.counters["allocs_per_sample"] = static_cast<double>(allocs) / iters / kSamples;
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["x_memcpy"] = ns / iters / MemcpyNs(bytes);
}

void Text(const std::vector<Family>& f, std::string& out) { EncodeText(f, out); }

void TextGzip(const std::vector<Family>& f, std::string& out) {
  std::string text;
  EncodeText(f, text);
  out = *Gzip(text);
}

void Delimited(const std::vector<Family>& f, std::string& out) {
  EncodeProto(Format::ProtoDelimited, f, out);
}

void BM_Text(benchmark::State& s) { RunEncoding(s, Text, s.range(0) != 0); }
void BM_TextGzip(benchmark::State& s) { RunEncoding(s, TextGzip, true); }
void BM_ProtoDelimited(benchmark::State& s) { RunEncoding(s, Delimited, s.range(0) != 0); }

BENCHMARK(BM_Text)->MeasureProcessCPUTime()->ArgName("fresh")->Arg(0)->Arg(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_TextGzip)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoDelimited)
    ->MeasureProcessCPUTime()
    ->ArgName("fresh")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Peak heap above the starting point while gathering 100,000 samples, and
// while gathering and encoding them as the handler does for a gzip scrape.
void BM_GatherPeak(benchmark::State& state) {
  TheRows();
  Registry reg;
  (void)reg.Register(std::make_shared<RowsCollector>());
  long gatherPeak = 0, scrapePeak = 0, held = 0;
  for (auto _ : state) {
    const long base = gLive.load();
    gPeak.store(base);
    {
      auto g = reg.Gather();
      gatherPeak = gPeak.load() - base;
      held = gLive.load() - base;
      std::string text;
      EncodeText(g.families, text);
      auto z = Gzip(text);
      benchmark::DoNotOptimize(z->data());
      scrapePeak = gPeak.load() - base;
    }
  }
  state.counters["gather_peak_MB"] = static_cast<double>(gatherPeak) / 1e6;
  state.counters["gathered_MB"] = static_cast<double>(held) / 1e6;
  state.counters["bytes_per_sample"] = static_cast<double>(held) / kSamples;
  state.counters["scrape_peak_MB"] = static_cast<double>(scrapePeak) / 1e6;
}
BENCHMARK(BM_GatherPeak)->Unit(benchmark::kMillisecond);

// CPU nanoseconds of one call of fn.
template <class Fn>
double TimeNs(Fn fn) {
  const double t0 = CpuNs();
  fn();
  return CpuNs() - t0;
}

}  // namespace

// The encoding figures as ratios, each against its reference timed in the
// same round, medians of several rounds: text / memcpy of its output,
// delimited protobuf / text, gzip of the text / text. Every output goes
// into a buffer already written once, as the memcpy does: a fresh buffer's
// page faults would be counted against whichever encoder the allocator's
// history gave them to (the BM_ rows with fresh:1 show the cost with them).
void PrintFigures() {
  const auto& g = Gathered();
  std::string text;
  EncodeText(g.families, text);
  const size_t n = text.size();
  std::string copy(n, 'y');
  std::vector<double> memcpyX, delimX, gzipX;
  std::string t, d;
  EncodeText(g.families, t);
  EncodeProto(Format::ProtoDelimited, g.families, d);
  for (int round = 0; round < 9; ++round) {
    t.clear();
    d.clear();
    const double textNs = TimeNs([&] { EncodeText(g.families, t); });
    double copyNs = 0;
    for (int i = 0; i < 8; ++i) {
      copyNs += TimeNs([&] {
        std::memcpy(copy.data(), text.data(), n);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
      });
    }
    copyNs /= 8;
    const double delimNs = TimeNs([&] { EncodeProto(Format::ProtoDelimited, g.families, d); });
    const double gzipNs = TimeNs([&] { benchmark::DoNotOptimize(Gzip(t)->data()); });
    memcpyX.push_back(textNs / copyNs);
    delimX.push_back(delimNs / textNs);
    gzipX.push_back(gzipNs / textNs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("figures (%d samples, text %.1f MB):\n", kSamples, static_cast<double>(n) / 1e6);
  std::printf("%-58s %10.3fx\n", "text encoding / memcpy of its output", median(memcpyX));
  std::printf("%-58s %10.3fx\n", "delimited protobuf / text encoding", median(delimX));
  std::printf("%-58s %10.3fx\n", "gzip of the text / text encoding", median(gzipX));
}

}  // namespace vantorel::prom

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vantorel::prom::PrintFigures();
  return 0;
}
