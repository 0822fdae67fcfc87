// What the memory a scrape freed becomes: kept by the allocator for the
// next scrape of the usual size, so that scrapes back to back do not fault
// the same pages in again each time, or handed back to the system.
//
// End and Idle say when to hand it back (malloc_trim): when the last
// scrape in flight is over and
//   - scrapes overlapped since the last quiet moment (a burst: it would
//     otherwise keep one scrape's worth per gathering thread), or
//   - the scrape was larger than usual (more than half again the size of
//     the one before it; the first scrape counts as larger),
// provided the scrapes of that moment encoded at least minBytes in all;
// and once the gathering threads have been idle long enough to retire
// (Idle). So what stays between scrapes is about one scrape of the usual
// size, and it goes after a burst, a one-off large scrape, or a pause.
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
