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
// it goes after a burst, a one-off large scrape, or a pause.
//
// Thread safety: every call may come from any thread.
#pragma once

#include <cstddef>

#include "util/mutex.hpp"

namespace vantorel::app {

class ScrapeMemory {
 public:
  explicit ScrapeMemory(size_t minBytes) : minBytes_(minBytes) {}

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
  util::Mutex mu_;
  size_t inFlight_ VANTOREL_GUARDED_BY(mu_) = 0;
  bool overlapped_ VANTOREL_GUARDED_BY(mu_) = false;
  size_t episodeBytes_ VANTOREL_GUARDED_BY(mu_) = 0;  // encoded since the last quiet moment
  size_t usual_ VANTOREL_GUARDED_BY(mu_) = 0;         // the size of the last lone scrape
  bool kept_ VANTOREL_GUARDED_BY(mu_) = false;        // memory kept since the last trim
};

}  // namespace vantorel::app
