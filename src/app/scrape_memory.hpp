// What the memory a scrape freed becomes: kept by the allocator for the
// next scrape of the usual size, so that scrapes back to back do not fault
// the same pages in again each time, or handed back to the system.
//
// End and Idle say when to hand it back (malloc_trim):
//   - in a burst (scrapes that overlap), whenever one of at least minBytes
//     has been encoded and again when its answer is done, and when the last
//     one ends if together they came to minBytes: the burst's peak must not
//     carry what its earlier scrapes left free;
//   - after a lone scrape of at least minBytes that was larger than usual
//     (more than half again the size of the one before it; the first
//     scrape counts as larger);
//   - once the gathering threads have been idle long enough to retire
//     (Idle).
// So what stays between scrapes is about one scrape of the usual size, and
// it goes after a burst, a one-off large scrape, or a pause. The burst call
// hears when a burst begins (true) and when its last scrape is over
// (false), so that the allocator can hand memory back as it goes meanwhile.
//
// Thread safety: every call may come from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "util/mutex.hpp"

namespace vantorel::app {

// The allocator as scrapes want it, set once at start before any thread:
// one arena (malloc_trim hands back the top of the main heap only, so
// memory freed at the top of a thread's own arena would stay for good) in
// the settings for lone scrapes.
void SetUpAllocator();
// Lone scrapes: buffers up to 32 MiB (an answer body of megabytes among
// them) come from the heap, and freed memory stays there until trimmed, so
// that the next scrape reuses pages already faulted in. In a burst: glibc's
// usual behaviour, large buffers in mappings of their own and the top of
// the heap handed back as soon as 128 KiB of it is free, so that what the
// burst's scrapes free one after another does not pile up into its peak.
void TuneAllocatorForBurst(bool burst);

class ScrapeMemory {
 public:
  explicit ScrapeMemory(size_t minBytes, std::function<void(bool burst)> onBurst = nullptr)
      : minBytes_(minBytes), onBurst_(std::move(onBurst)) {}

  // A scrape starts being gathered.
  void Begin();
  // A scrape has been gathered and encoded into bytes; what it no longer
  // needs is freed, its answer not yet written. True: trim now.
  [[nodiscard]] bool Encoded(size_t bytes);
  // A scrape is over: its answer has been written or dropped. bytes is the
  // size of its encoded exposition, 0 when it failed. True: trim now.
  [[nodiscard]] bool End(size_t bytes);
  // No scrape has been asked for a while. True: trim now.
  [[nodiscard]] bool Idle();

 private:
  const size_t minBytes_;
  const std::function<void(bool)> onBurst_;  // called under mu_, so the calls keep their order
  util::Mutex mu_;
  size_t inFlight_ VANTOREL_GUARDED_BY(mu_) = 0;
  bool overlapped_ VANTOREL_GUARDED_BY(mu_) = false;
  size_t episodeBytes_ VANTOREL_GUARDED_BY(mu_) = 0;  // encoded since the last quiet moment
  size_t usual_ VANTOREL_GUARDED_BY(mu_) = 0;         // the size of the last lone scrape
  bool kept_ VANTOREL_GUARDED_BY(mu_) = false;        // memory kept since the last trim
};

}  // namespace vantorel::app
