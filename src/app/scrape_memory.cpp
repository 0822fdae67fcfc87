#include "app/scrape_memory.hpp"

namespace vantorel::app {

void ScrapeMemory::Begin() {
  util::MutexLock lock(mu_);
  if (++inFlight_ > 1) overlapped_ = true;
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
  const bool larger = !overlapped_ && bytes > usual_ + usual_ / 2;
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
  kept_ = false;
  return true;
}

}  // namespace vantorel::app
