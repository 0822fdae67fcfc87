#include "collector/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "prom/registry.hpp"

namespace vantorel::collector {
namespace {

// Records the order of Collect calls and hands over one sample.
class OrderMetric final : public Family {
 public:
  OrderMetric(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {
    desc_ = prom::NewDesc(name_, "h", {});
  }
  void Collect(prom::SampleSink& sink) override {
    log_.push_back(name_);
    sink.Add(prom::NewConstMetric(desc_, prom::MetricType::Gauge, 1, {}));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  prom::DescPtr desc_;
};

TEST(ExporterRegistry, CollectsInRegistrationOrderAndDescribesNothing) {
  ExporterRegistry reg;
  std::vector<std::string> log;
  prom::Registry promReg;
  ASSERT_TRUE(promReg.Register(std::shared_ptr<ExporterRegistry>(&reg, [](ExporterRegistry*) {})));

  // Empty: nothing described, nothing collected, a scrape without samples.
  auto empty = promReg.Gather();
  EXPECT_TRUE(empty.families.empty());
  EXPECT_FALSE(empty.error);

  for (auto name : {"syslog_ng_source_messages_processed_total", "b_second", "syslog_ng_up"}) {
    reg.Register(std::make_shared<OrderMetric>(name, log));
  }
  std::vector<prom::DescPtr> descs;
  reg.Describe(descs);
  EXPECT_TRUE(descs.empty());

  auto r = promReg.Gather();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(log, (std::vector<std::string>{"syslog_ng_source_messages_processed_total", "b_second",
                                           "syslog_ng_up"}));
  EXPECT_EQ(r.families.size(), 3u);
}

TEST(ExporterRegistry, GetMetricsIsASnapshot) {
  ExporterRegistry reg;
  std::vector<std::string> log;
  reg.Register(std::make_shared<OrderMetric>("a", log));
  auto snapshot = reg.GetMetrics();
  reg.Register(std::make_shared<OrderMetric>("b", log));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(reg.GetMetrics().size(), 2u);
}

// A family that blocks until released, to show no lock is held meanwhile.
class BlockingMetric final : public Family {
 public:
  void Collect(prom::SampleSink&) override {
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(ExporterRegistry, CollectHoldsNoLockWhileFamiliesRun) {
  ExporterRegistry reg;
  auto blocking = std::make_shared<BlockingMetric>();
  reg.Register(blocking);
  struct NullSink final : prom::SampleSink {
    void Add(Result<prom::Sample>) override {}
  } sink;
  std::thread scrape([&] { reg.Collect(sink); });
  blocking->entered.get_future().wait();
  // Both would wait for the lock if Collect held it.
  std::vector<std::string> log;
  reg.Register(std::make_shared<OrderMetric>("late", log));
  EXPECT_EQ(reg.GetMetrics().size(), 2u);
  blocking->release.set_value();
  scrape.join();
}

TEST(ExporterRegistry, RegisterPrometheusAddsTheGivenRegistryUnchecked) {
  auto reg = std::make_shared<ExporterRegistry>();
  prom::Registry promReg;
  ASSERT_TRUE(RegisterPrometheus(promReg, reg));
  // The metrics registry collects the very registry it was given, so a
  // family registered later is gathered too.
  std::vector<std::string> log;
  reg->Register(std::make_shared<OrderMetric>("late", log));
  auto r = promReg.Gather();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(log, std::vector<std::string>{"late"});
  EXPECT_EQ(r.families.size(), 1u);
  // A second registration is accepted too: nothing is announced to check.
  EXPECT_TRUE(RegisterPrometheus(promReg, reg));
}

}  // namespace
}  // namespace vantorel::collector
