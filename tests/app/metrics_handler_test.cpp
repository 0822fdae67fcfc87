/*
 * Checks metrics answers from the inside out: first ServeMetrics on its own, then the handler that
 * runs it on other threads, then the thread pool. Fake collectors put samples, errors or delays
 * into a registry, and the tests compare the exact bytes that come out. ServeMetrics returns its
 * response directly, while the handler replies through a callback, so those tests wait on a
 * promise for each request. Tests that must hold a gather in progress use a gate, which has to be
 * released before the replies can be collected.
 */
#include "app/metrics_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/gather_pool.hpp"
#include "prom/fixtures.hpp"
#include "support/gunzip.hpp"
#include "support/log_capture.hpp"

namespace vantorel::app {
namespace {

using prom::testing::FuncCollector;
using prom::testing::Gauge;
using prom::testing::ListCollector;
using vantorel::testing::Gunzip;

// One collector hands out the given items in order, errors included, so a test can place a bad
// sample among good ones. A failed registration is only recorded, since a fatal assertion cannot
// be used in a function that returns a value.
std::shared_ptr<prom::Registry> RegistryWith(std::vector<Result<prom::Sample>> items) {
  auto reg = std::make_shared<prom::Registry>();
  EXPECT_TRUE(reg->Register(std::make_shared<ListCollector>(std::move(items))));
  return reg;
}

prom::DescPtr Written() {
  // Static, so that all samples in these tests share one descriptor.
  static auto d = prom::NewDesc("syslog_ng_destination_messages_written_total",
                                "Number of messages successfully written by this destination.",
                                {"type", "id", "destination"});
  return d;
}

// The third sample repeats the labels of the first, and the error quotes the later one, with value
// 5. The good syslog_ng_up sample is dropped as well: a scrape is either complete or an error. The
// reply stays plain, uncompressed text even though the client accepts gzip and, in the second
// round, asks for protobuf.
TEST(ServeMetrics, GatherErrorAnswersTheErrorPageAndNothingElse) {
  auto up = prom::NewDesc("syslog_ng_up", "Up.", {});
  auto reg = RegistryWith({Gauge(Written(), 1, {"dst.file", "i", "d"}), Gauge(up, 1, {}),
                           Gauge(Written(), 5, {"dst.file", "i", "d"})});
  std::vector<std::string_view> gzip = {"gzip"};
  for (std::string_view accept : {"",
                                  "application/vnd.google.protobuf;proto=io.prometheus.client."
                                  "MetricFamily;encoding=delimited"}) {
    auto r = ServeMetrics(*reg, accept, gzip);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Get("Content-Encoding"), "");
    EXPECT_EQ(r.body,
              "An error has occurred while serving metrics:\n\n"
              "collected metric \"syslog_ng_destination_messages_written_total\" { "
              "label:<name:\"destination\" value:\"d\" > label:<name:\"id\" value:\"i\" > "
              "label:<name:\"type\" value:\"dst.file\" > gauge:<value:5 > } was collected "
              "before with the same name and label values\n");
  }
}

// Gathering goes on after the first error, so the duplicate and the bad label are both reported,
// under a count. The invalid byte is shown as an escape, which keeps the page itself valid text.
TEST(ServeMetrics, SeveralErrorsAreListed) {
  auto reg = RegistryWith(
      {Gauge(Written(), 1, {"t", "i", "d"}), Gauge(Written(), 2, {"t", "i", "d"}),
       prom::NewConstMetric(Written(), prom::MetricType::Gauge, 1, {"t", "\xc0", "d"})});
  auto r = ServeMetrics(*reg, "", {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n"
            "* collected metric \"syslog_ng_destination_messages_written_total\" { "
            "label:<name:\"destination\" value:\"d\" > label:<name:\"id\" value:\"i\" > "
            "label:<name:\"type\" value:\"t\" > gauge:<value:2 > } was collected before with the "
            "same name and label values\n"
            "* label value \"\\xc0\" is not valid UTF-8\n");
}

TEST(ServeMetrics, FormatAndCodingFollowTheRequest) {
  auto reg = RegistryWith({Gauge(Written(), 7, {"dst.file", "d_file#0", "/var/log/out"})});
  const std::string text =
      "# HELP syslog_ng_destination_messages_written_total Number of messages successfully "
      "written by this destination.\n"
      "# TYPE syslog_ng_destination_messages_written_total gauge\n"
      "syslog_ng_destination_messages_written_total{destination=\"/var/log/"
      "out\",id=\"d_file#0\",type=\"dst.file\"} 7\n";

  auto plain = ServeMetrics(*reg, "", {});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(plain.Get("Content-Encoding"), "");
  EXPECT_EQ(plain.body, text);
  // Only Content-Type is set: without compression there is no Content-Encoding header at all, not
  // an empty one.
  EXPECT_EQ(plain.headers.size(), 1u);

  std::vector<std::string_view> gzip = {"gzip"};
  auto zipped = ServeMetrics(*reg, "text/plain;version=0.0.4;escaping=allow-utf-8", gzip);
  EXPECT_EQ(zipped.Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_EQ(zipped.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(zipped.body), text);

  // A quality of 0 means the client refuses that coding, so the mere presence of the word gzip
  // must not switch compression on.
  std::vector<std::string_view> refused = {"gzip;q=0"};
  auto unzipped = ServeMetrics(*reg, "", refused);
  EXPECT_EQ(unzipped.status, 200);
  EXPECT_EQ(unzipped.Get("Content-Encoding"), "");
  EXPECT_EQ(unzipped.body, text);

  auto proto = ServeMetrics(
      *reg,
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
      {});
  EXPECT_EQ(proto.Get("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  // One family: a two-byte length, then exactly that many bytes.
  ASSERT_GT(proto.body.size(), 2u);
  const auto b0 = static_cast<unsigned char>(proto.body[0]);
  const auto b1 = static_cast<unsigned char>(proto.body[1]);
  // The high bit says that another length byte follows.
  ASSERT_TRUE(b0 & 0x80);
  // The length is a base-128 number with its low seven bits first. The bytes C8 01 would give 0x48
  // + 128 = 200, for a body of 202 bytes with the two length bytes themselves.
  EXPECT_EQ(((b0 & 0x7Fu) | (static_cast<size_t>(b1) << 7)) + 2, proto.body.size());
}

// A registry without collectors is a success with an empty body, not an error.
TEST(ServeMetrics, NoSamplesIsAnEmptyExposition) {
  auto reg = std::make_shared<prom::Registry>();
  auto r = ServeMetrics(*reg, "", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// A collector that blocks until released, like a syslog-ng that is slow to
// answer.
struct Gate {
  std::promise<void> release;
  // Shared, so that several blocked threads can wait for the one release. It is initialised from
  // the promise, which therefore has to be declared before it.
  std::shared_future<void> released = release.get_future().share();
};

TEST(MetricsHandler, GathersOffTheCallingThreadAndScrapesOverlap) {
  // The collector holds its own reference to the gate, so the gate lives as long as the collector
  // that waits on it.
  auto gate = std::make_shared<Gate>();
  std::atomic<int> inside{0};
  auto up = prom::NewDesc("syslog_ng_up", "Up.", {});
  auto reg = std::make_shared<prom::Registry>();
  ASSERT_TRUE(reg->Register(std::make_shared<FuncCollector>([&, gate, up](prom::SampleSink& s) {
    ++inside;
    gate->released.wait();
    s.Add(prom::NewConstMetric(up, prom::MetricType::Gauge, 1, {}));
  })));
  auto handler = NewMetricsHandler(reg);

  constexpr int kScrapes = 3;
  std::vector<std::promise<std::pair<std::thread::id, http::Response>>> done(kScrapes);
  http::Request req;
  req.method = "GET";
  req.target = req.path = req.rawPath = "/metrics";
  // The same header on two lines in different case. Only the second asks for gzip, so a lookup
  // that stopped at the first line would give an uncompressed reply.
  req.headers = {{"Accept-Encoding", "identity;q=0.5"}, {"accept-encoding", "gzip"}};
  for (auto& d : done) {
    // Returns at once although the gather blocks.
    handler(req, [&d](http::Response r) {
      d.set_value({std::this_thread::get_id(), std::move(r)});
    });
  }
  // Every scrape is inside the collector at the same time: none queues
  // behind another.
  for (int i = 0; i < 500 && inside.load() < kScrapes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(inside.load(), kScrapes);
  gate->release.set_value();
  for (auto& d : done) {
    auto [tid, r] = d.get_future().get();
    // Replies arrive on a thread other than the one that made the request.
    EXPECT_NE(tid, std::this_thread::get_id());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Encoding"), "gzip");  // both header lines were read
    EXPECT_EQ(Gunzip(r.body),
              "# HELP syslog_ng_up Up.\n# TYPE syslog_ng_up gauge\nsyslog_ng_up 1\n");
  }
}

TEST(MetricsHandler, RunningOutOfMemoryFailsTheScrapeNotTheProcess) {
  std::atomic<bool> fail{true};
  auto up = prom::NewDesc("syslog_ng_up", "Up.", {});
  auto reg = std::make_shared<prom::Registry>();
  ASSERT_TRUE(reg->Register(std::make_shared<FuncCollector>([&, up](prom::SampleSink& s) {
    // Thrown from inside the gather, on the thread that runs it, where an uncaught exception would
    // end the whole process.
    if (fail) throw std::bad_alloc();
    s.Add(prom::NewConstMetric(up, prom::MetricType::Gauge, 1, {}));
  })));
  auto handler = NewMetricsHandler(reg);
  http::Request req;
  req.method = "GET";
  req.target = req.path = req.rawPath = "/metrics";
  // The order matters: the first scrape fails and clears the flag, and the second shows that the
  // same handler still works afterwards.
  for (const int want : {500, 200}) {
    std::promise<http::Response> done;
    handler(req, [&](http::Response r) { done.set_value(std::move(r)); });
    const auto r = done.get_future().get();
    EXPECT_EQ(r.status, want);
    if (want == 500) {
      EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\nstd::bad_alloc\n");
    }
    fail = false;
  }
}

// Answers held by slow readers count against one budget: past it, scrapes
// are refused with 503 (logged once per episode) without being gathered;
// once the held answers are written, scrapes are served again.
TEST(MetricsHandler, RefusesOnlyPastTheAnswerBudget) {
  auto out = std::make_shared<vantorel::testing::MemoryOutput>();
  log::SetOutputForTesting(out);
  std::atomic<int> gathers{0};
  auto up = prom::NewDesc("syslog_ng_up", "Up.", {});
  auto reg = std::make_shared<prom::Registry>();
  ASSERT_TRUE(reg->Register(std::make_shared<FuncCollector>([&, up](prom::SampleSink& s) {
    ++gathers;
    s.Add(prom::NewConstMetric(up, prom::MetricType::Gauge, 1, {}));
  })));
  constexpr size_t kAnswer = 65;  // the text exposition of syslog_ng_up
  // The budget is 130 bytes, exactly two answers.
  auto handler = NewMetricsHandler(reg, {4, 2 * kAnswer});
  http::Request req;
  req.method = "GET";
  req.target = req.path = req.rawPath = "/metrics";
  auto scrape = [&] {
    std::promise<http::Response> done;
    handler(req, [&](http::Response r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  };
  // Two answers fit; written ones free their share at once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(scrape().status, 200);
  std::vector<http::Response> held;
  // Keeping the responses alive stands in for slow readers: their share is given back only when
  // they are destroyed.
  held.push_back(scrape());
  held.push_back(scrape());
  ASSERT_EQ(held[0].body.size(), kAnswer);
  EXPECT_EQ(held[1].status, 200);
  const int before = gathers.load();
  for (int i = 0; i < 3; ++i) {
    const auto r = scrape();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Get("Retry-After"), "5");
    EXPECT_EQ(r.body, "Too many answers waiting to be sent; try again later\n");
  }
  EXPECT_EQ(gathers.load(), before);  // refused scrapes cost no gather
  // Frees one share of 65 bytes, enough for one more answer, which is dropped again at once.
  held.pop_back();
  EXPECT_EQ(scrape().status, 200);
  held.clear();
  EXPECT_EQ(scrape().status, 200);
  size_t warnings = 0;
  // Stepping one past each match keeps the search from finding the same one again. Three refusals
  // in a row must leave a single warning.
  for (size_t at = 0; (at = out->text.find("over the budget", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << out->text;
  log::ResetForTesting();
}

// With room for one thread only, the second task can run only if the exception left the pool
// usable. The wait is bounded, so a dead worker gives a failure and not a hang.
TEST(GatherPool, AFailingTaskEndsNeitherItsThreadNorThePool) {
  GatherPool pool(1, std::chrono::milliseconds(500));
  ASSERT_TRUE(pool.Submit([] { throw std::bad_alloc(); }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(GatherPool, ReusesIdleThreadsAndQueuesBeyondItsBound) {
  GatherPool pool(2, std::chrono::milliseconds(200));
  // Sequential tasks: one thread serves them all.
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
    ran.get_future().wait();
    // The promise is set before the task has returned. The pause lets the thread become idle, as
    // the next task might otherwise find it busy and start a second one. It is far below the idle
    // time-out of 200 ms, so the thread is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.Threads(), 1u);

  // More blocked tasks than threads: two run, the third waits its turn.
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      gate.released.wait();
      ++finished;
    }));
  }
  // Gives a third thread time to appear if the bound were not kept. Without the pause, a count of
  // 2 could simply mean that the check came early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(pool.Threads(), 2u);
  // Lets the two running tasks finish, which frees a thread for the queued one. That task finds
  // the gate already open and does not block.
  gate.release.set_value();
  for (int i = 0; i < 500 && finished.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(finished.load(), 3);
  // Idle threads end after their time-out.
  for (int i = 0; i < 500 && pool.Threads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace vantorel::app
