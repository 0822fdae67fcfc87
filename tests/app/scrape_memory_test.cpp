/*
 * Plays scripted scrapes against ScrapeMemory and checks when it asks for a trim, then checks its
 * burst callback and the idle callback of GatherPool. Steps within a case build on each other,
 * because the size of one scrape decides whether the next counts as larger than usual. No real
 * scrape runs here: the byte counts are just numbers passed in. The pool test uses a real thread
 * for the event that the "i" steps imitate.
 */
#include "app/scrape_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/gather_pool.hpp"

namespace vantorel::app {
namespace {

// A step: "b" a scrape begins, "gN" one has encoded N bytes, "eN" one ends
// having encoded N bytes, "i" the pool goes idle; each but "b" answers
// whether to trim.
struct Step {
  // The first letter picks the call and the rest is read as a decimal byte count. Whatever is not
  // "b", "i" or a leading "g" is treated as an end.
  std::string what;
  bool trims;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Trimming pays from 1,000 bytes on in these cases.
const Case kCases[] = {
    {"the first scrape is larger than usual", {{"b", false}, {"e5000", true}}},
    {"the usual size is kept, scrape after scrape",
     {{"b", false},
      {"e5000", true},
      {"b", false},
      {"e5000", false},
      {"b", false},
      {"e7000", false}}},
    {"half again the size before is larger than usual",
     {{"b", false},
      {"e4000", true},
      {"b", false},
      {"e6001", true},
      {"b", false},
      {"e6001", false}}},
    {"a smaller scrape keeps, and its size becomes the usual",
     {{"b", false},
      {"e9000", true},
      {"b", false},
      {"e2000", false},
      {"b", false},
      {"e4000", true}}},
    {"in a burst each large scrape trims once encoded and once done, and the last again",
     {{"b", false},
      {"e5000", true},
      {"b", false},
      {"g5000", false},
      {"b", false},
      {"g5000", true},
      {"e5000", true},
      {"e5000", true},
      {"b", false},
      {"g5000", false},
      {"e5000", false}}},
    {"small scrapes never trim, alone or together",
     {{"b", false}, {"e900", false}, {"b", false}, {"b", false}, {"e400", false}, {"e400", false}}},
    {"small scrapes that overlap trim once they add up",
     {{"b", false}, {"b", false}, {"b", false}, {"e400", false}, {"e400", false}, {"e400", true}}},
    {"a failed scrape changes nothing",
     {{"b", false}, {"e5000", true}, {"b", false}, {"e0", false}, {"b", false}, {"e5000", false}}},
    {"idle trims what was kept, once",
     {{"b", false}, {"e5000", true}, {"b", false}, {"e5000", false}, {"i", true}, {"i", false}}},
    {"idle finds nothing kept after a trim", {{"b", false}, {"e5000", true}, {"i", false}}},
    {"idle with a scrape in flight waits for it",
     {{"b", false},
      {"e5000", true},
      {"b", false},
      {"e5000", false},
      {"b", false},
      {"i", false},
      {"e5000", false},
      {"i", true}}},
};

TEST(ScrapeMemory, TrimsAfterBurstsLargerScrapesAndPauses) {
  for (const Case& c : kCases) {
    // A fresh object per case, so no usual size carries over. With 4,000 as the usual size the
    // limit is 6,000: 6,001 trims once, becomes the usual itself, and the same size is then kept.
    // Three overlapping scrapes of 400 add up to 1,200, past the 1,000 given here, while two make
    // only 800.
    ScrapeMemory memory(1000);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Stays false for "b", whose call gives no answer to compare.
      bool trimmed = false;
      if (step.what == "b") {
        memory.Begin();
      } else if (step.what == "i") {
        trimmed = memory.Idle();
      } else if (step.what[0] == 'g') {
        trimmed = memory.Encoded(std::stoul(step.what.substr(1)));
      } else {
        trimmed = memory.End(std::stoul(step.what.substr(1)));
      }
      EXPECT_EQ(trimmed, step.trims) << c.name << ", step " << i << " (" << step.what << ")";
    }
  }
}

TEST(ScrapeMemory, HearsWhenABurstBeginsAndWhenItsLastScrapeIsOver) {
  std::vector<bool> calls;
  // The callback gets true when a burst begins and false when it is over. The vector is declared
  // first so that it outlives the object that writes to it.
  ScrapeMemory memory(1000, [&](bool burst) { calls.push_back(burst); });
  memory.Begin();
  (void)memory.End(5000);
  EXPECT_TRUE(calls.empty()) << "a lone scrape is no burst";
  memory.Begin();
  memory.Begin();
  memory.Begin();
  (void)memory.End(5000);
  // Two scrapes are still running, so this one joins the same burst and must not cause a second
  // true.
  memory.Begin();
  (void)memory.End(5000);
  (void)memory.End(5000);
  // One scrape is still running here: the burst ends with its last scrape, not when the overlap
  // ends.
  EXPECT_EQ(calls, std::vector<bool>{true});
  (void)memory.End(5000);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  memory.Begin();
  (void)memory.End(5000);
  EXPECT_EQ(calls.size(), 2u);
}

TEST(GatherPool, AThreadThatRetiresIdleRunsTheIdleCall) {
  std::promise<void> idle;
  // A promise can be set once and throws on a second try, so this also relies on the idle call
  // coming no more than once.
  GatherPool pool(1, std::chrono::milliseconds(50), [&] { idle.set_value(); });
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  ran.get_future().wait();
  // The 5 seconds are only an upper bound; the wait returns as soon as the idle call has run.
  EXPECT_EQ(idle.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace vantorel::app
