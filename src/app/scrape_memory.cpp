/*
 * Sets the allocator's thresholds and tracks scrapes to decide when freed memory goes back. Begin
 * and End bracket each scrape, with Encoded between them; an episode runs until none is in flight,
 * and its totals settle in the last End.
 */
#include "app/scrape_memory.hpp"

#include <malloc.h>

namespace vantorel::app {

namespace {
constexpr int kLoneMmapThreshold = 32 << 20;  // glibc's largest allowed
constexpr int kLoneTrimThreshold = 64 << 20;
// glibc's defaults, fixed: left dynamic, the mmap threshold would rise to
// the largest buffer freed.
constexpr int kBurstMmapThreshold = 128 << 10;
constexpr int kBurstTrimThreshold = 128 << 10;
}  // namespace

void SetUpAllocator() {
  ::mallopt(M_ARENA_MAX, 1);
  TuneAllocatorForBurst(false);
}

void TuneAllocatorForBurst(bool burst) {
  ::mallopt(M_MMAP_THRESHOLD, burst ? kBurstMmapThreshold : kLoneMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, burst ? kBurstTrimThreshold : kLoneTrimThreshold);
}

void ScrapeMemory::Begin() {
  util::MutexLock lock(mu_);
  // The flag holds until the episode ends, so onBurst_ hears true once however many scrapes join.
  if (++inFlight_ > 1 && !overlapped_) {
    overlapped_ = true;
    if (onBurst_) onBurst_(true);
  }
}

bool ScrapeMemory::Encoded(size_t bytes) {
  util::MutexLock lock(mu_);
  return overlapped_ && bytes >= minBytes_;
}

bool ScrapeMemory::End(size_t bytes) {
  util::MutexLock lock(mu_);
  --inFlight_;
  episodeBytes_ += bytes;
  if (inFlight_ > 0) {
    return overlapped_ && bytes >= minBytes_;
  }
  if (overlapped_ && onBurst_) onBurst_(false);
  // With usual_ at 10 MB, 15 MB is not larger but 16 MB is.
  const bool larger = !overlapped_ && bytes > usual_ + usual_ / 2;
  // Failed and overlapping scrapes leave the yardstick alone.
  if (!overlapped_ && bytes > 0) usual_ = bytes;
  const bool trim = (overlapped_ || larger) && episodeBytes_ >= minBytes_;
  kept_ = !trim && (kept_ || episodeBytes_ > 0);
  overlapped_ = false;
  episodeBytes_ = 0;
  return trim;
}

bool ScrapeMemory::Idle() {
  util::MutexLock lock(mu_);
  if (inFlight_ > 0 || !kept_) return false;
  // Cleared so that a long pause asks for one trim only.
  kept_ = false;
  return true;
}

}  // namespace vantorel::app
