// The seven families over a scripted peer: which rows become which samples,
// the up gauge, and the socket path each core fixes at construction.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/fake_peer.hpp"
#include "collector/syslog_ng.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"

namespace vantorel::collector {
namespace {

using testing::FakePeer;
using testing::SyslogNGLikeScript;

// A sample reduced to what the tests compare. Labels sit in a map, so their order in the sample
// does not matter, and the defaulted comparison lets whole lists be checked at once.
struct Got {
  std::string family;
  std::map<std::string, std::string> labels;
  double value;
  bool operator==(const Got&) const = default;
};

// Keeps samples in the order they arrive and failures apart from them, so a test can tell a
// skipped row from a reported error.
class RecordingSink : public prom::SampleSink {
 public:
  void Add(Result<prom::Sample> s) override {
    if (!s) {
      errors.push_back(s.error().message);
      // A failed result holds no sample, so it must not be dereferenced below.
      return;
    }
    // Every sample is expected to be a gauge, also in the families whose names end in "_total".
    EXPECT_EQ(s->type, prom::MetricType::Gauge);
    Got g{s->desc->name, {}, s->value};
    for (auto& l : s->labels) g.labels[l.name] = l.value;
    samples.push_back(std::move(g));
  }
  std::vector<Got> samples;
  std::vector<std::string> errors;
};

// Builds the families with the path as the --socket.path value.
std::vector<std::shared_ptr<SyslogNGFamily>> Families(const std::string& path) {
  return NewSyslogNGFamilies(path);
}

// Collects the families one after another in table order, which makes the order of the samples
// predictable. Each family queries the peer for itself.
RecordingSink Scrape(const std::string& path) {
  RecordingSink sink;
  for (auto& family : Families(path)) family->Collect(sink);
  return sink;
}

// The up gauge carries no labels, only 1 for an answered query or 0 for a failed one.
const Got kUp1{"syslog_ng_up", {}, 1};
const Got kUp0{"syslog_ng_up", {}, 0};

// Rows are picked by the prefix of the type, "src." or "dst.", and by the exact metric name. So
// "center", "source" and "srcx" are left out, and so is "Processed" with a capital. A source row
// counts only for "processed". The state is no filter: the "o" row is kept.
TEST(Families, RowsBecomeGaugesOfTheirFamily) {
  // In the malformed rows the wanted word is present but the split spoils it.
  // "dst.file;processed;a;b;c;6" has six parts, yet its metric is "c". "d_x#0;/p;processed;7"
  // after the type makes only five parts. With "1;extra" the value is no number. The last row is
  // valid once its outer blanks are trimmed, giving 9.
  FakePeer peer(
      SyslogNGLikeScript("src.file;s_in#0;/var/log/in;a;processed;42\n"
                         "src.file;s_in#0;/var/log/in;a;dropped;1\n"
                         "src.file;s_in#0;/var/log/in;a;written;1\n"
                         "src.file;s_in#0;/var/log/in;a;queued;1\n"
                         "src.unix-dgram;s_dev#0;;a;processed;3\n"
                         "dst.file;d_out#0;/var/log/out;a;processed;10\n"
                         "dst.file;d_out#0;/var/log/out;a;dropped;2\n"
                         "dst.file;d_out#0;/var/log/out;a;queued;4\n"
                         "dst.file;d_out#0;/var/log/out;a;written;8\n"
                         "dst.file;d_out#0;/var/log/out;a;memory_usage;512\n"
                         "dst.file;d_out#0;/var/log/out;a;Processed;99\n"
                         "dst.net;d_net#0;tcp,host:514;o;stored;6\n"
                         "center;;received;a;processed;5\n"
                         "destination;d_out;;a;processed;10\n"
                         "source;s_in;;a;processed;42\n"
                         "srcx;a;b;a;processed;1\n"
                         // Rows only a full split judges right: too many or
                         // too few parts around a wanted metric, and padding.
                         "dst.file;d_x#0;/p;a;processed;1;extra\n"
                         "dst.file;d_x#0;/a;b;c;a;written;5\n"
                         "dst.file;d_x#0;/p;processed;7\n"
                         "dst.file;d_x#0;/p;a;written\n"
                         "dst.file;processed;a;b;c;6\n"
                         "  dst.file;d_sp#0;/p;a;written;9 \t\r\n"));
  auto sink = Scrape(peer.path());
  // Rows that do not parse are skipped silently and must not reach the sink as errors.
  EXPECT_TRUE(sink.errors.empty());
  // Source and destination families differ in the name of their third label, which holds the
  // instance field. An empty instance still gives a label with an empty value.
  auto src = [](std::string type, std::string id, std::string source) {
    return std::map<std::string, std::string>{{"type", type}, {"id", id}, {"source", source}};
  };
  auto dst = [](std::string type, std::string id, std::string destination) {
    return std::map<std::string, std::string>{
        {"type", type}, {"id", id}, {"destination", destination}};
  };
  const auto out = dst("dst.file", "d_out#0", "/var/log/out");
  // Ordered by family first and by row within a family. "queued" and "stored" both feed the stored
  // family, hence 4 from d_out and then 6 from d_net, while "memory_usage" feeds the bytes family
  // with 512.
  std::vector<Got> want = {
      {"syslog_ng_source_messages_processed_total", src("src.file", "s_in#0", "/var/log/in"), 42},
      {"syslog_ng_source_messages_processed_total", src("src.unix-dgram", "s_dev#0", ""), 3},
      {"syslog_ng_destination_messages_processed_total", out, 10},
      {"syslog_ng_destination_messages_dropped_total", out, 2},
      {"syslog_ng_destination_messages_stored_total", out, 4},
      {"syslog_ng_destination_messages_stored_total", dst("dst.net", "d_net#0", "tcp,host:514"), 6},
      {"syslog_ng_destination_messages_written_total", out, 8},
      {"syslog_ng_destination_messages_written_total", dst("dst.file", "d_sp#0", "/p"), 9},
      {"syslog_ng_destination_bytes_stored_total", out, 512},
      kUp1,
  };
  EXPECT_EQ(sink.samples, want);
  // Seven queries, one per family, each with the same request.
  EXPECT_EQ(peer.connections(), 7);
}

// A socket that cannot be reached is not an error of the scrape: six families add nothing and the
// seventh reports 0.
TEST(Families, UnreachableLeavesOnlyUpZero) {
  auto sink = Scrape("/nonexistent/vantorel-test/syslog-ng.ctl");
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_EQ(sink.samples, std::vector<Got>{kUp0});
}

// The peer still sends the header and the closing "." line, so the query succeeds although there
// is nothing to count.
TEST(Families, EmptyListingLeavesOnlyUpOne) {
  FakePeer peer(SyslogNGLikeScript(""));
  auto sink = Scrape(peer.path());
  EXPECT_EQ(sink.samples, std::vector<Got>{kUp1});
}

// Each invalid byte becomes U+FFFD, the bytes EF BF BD. 0xFF can never occur in UTF-8. 0xC3 opens
// a two-byte character, but "(" cannot continue it, so only 0xC3 is replaced and "(" stays.
TEST(Families, InvalidUtf8LabelIsRepairedNotFatal) {
  FakePeer peer(SyslogNGLikeScript("dst.file;d\xff#0;/var/log/\xc3(x;a;written;3\n"));
  auto sink = Scrape(peer.path());
  // The message after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(sink.errors.empty()) << sink.errors.front();
  // Fatal, because the lines below index both samples.
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(sink.samples[0].labels["id"], "d\xEF\xBF\xBD#0");
  EXPECT_EQ(sink.samples[0].labels["destination"], "/var/log/\xEF\xBF\xBD(x");
  EXPECT_EQ(sink.samples[1], kUp1);
}

// Pins the order of the table, which other tests rely on by index, and the path each core settles
// on. Nothing connects here, so the paths need not exist.
TEST(Families, TableAndSocketPath) {
  std::vector<std::string> names;
  for (const auto& f : FamilyDefs()) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "syslog_ng_source_messages_processed_total",
                       "syslog_ng_destination_messages_processed_total",
                       "syslog_ng_destination_messages_dropped_total",
                       "syslog_ng_destination_messages_stored_total",
                       "syslog_ng_destination_messages_written_total",
                       "syslog_ng_destination_bytes_stored_total",
                       "syslog_ng_up",
                   }));

  struct Case {
    std::string flag;
    // An empty flag value means the default path.
    std::string want;
  } cases[] = {{"/run/custom.ctl", "/run/custom.ctl"}, {"", "/var/lib/syslog-ng/syslog-ng.ctl"}};
  for (const auto& c : cases) {
    auto families = Families(c.flag);
    ASSERT_EQ(families.size(), 7u);
    for (size_t i = 0; i < families.size(); ++i) {
      // The up family must stay last, at index 6 of seven.
      ASSERT_EQ(families[i]->def().IsUp(), i == 6);
      const SyslogNGCollector& core = families[i]->core();
      EXPECT_EQ(core.sockPath(), c.want);
      // Family i must be built from table row i, so name, help and labels are compared with the
      // row at the same index.
      const auto& def = FamilyDefs()[i];
      EXPECT_EQ(core.baseMetrics().desc->name, def.name);
      EXPECT_EQ(core.baseMetrics().desc->help, def.help);
      EXPECT_EQ(core.baseMetrics().desc->labelNames, def.labels);
      EXPECT_EQ(core.baseMetrics().labels, def.labels);
    }
  }
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The needle should not be empty.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Each core logs where its path came from and then the path it uses. Two sets of seven cores, one
// with a path and one without, give each of the four messages seven times.
TEST(Families, ConstructionLogsTwoDebugLinesPerCore) {
  auto out = std::make_shared<vantorel::testing::MemoryOutput>();
  log::SetOutputForTesting(out);
  // Debug lines have to get past the level filter to be counted.
  log::SetLevel(log::Level::Debug);
  // The families are dropped at once; only the lines logged while building them matter.
  Families("/run/custom.ctl");
  Families("");
  // Puts the shared logger back before the checks. The captured text stays readable because the
  // test holds its own pointer to the output.
  log::ResetForTesting();
  EXPECT_EQ(Count(out->text, "Using socket path from command line: /run/custom.ctl"), 7u);
  EXPECT_EQ(Count(out->text, "Creating SyslogNGCollector with socket path: /run/custom.ctl"), 7u);
  EXPECT_EQ(Count(out->text, "Using default socket path: /var/lib/syslog-ng/syslog-ng.ctl"), 7u);
  EXPECT_EQ(Count(out->text,
                  "Creating SyslogNGCollector with socket path: /var/lib/syslog-ng/syslog-ng.ctl"),
            7u);
}

TEST(Families, RegisterAddsSevenInTableOrder) {
  ExporterRegistry registry;
  RegisterSyslogNGMetrics(registry, "/run/custom.ctl");
  auto families = registry.GetMetrics();
  ASSERT_EQ(families.size(), 7u);
  for (size_t i = 0; i < families.size(); ++i) {
    // The registry hands back base pointers, so the cast also proves that each entry is of the
    // expected type.
    auto* family = dynamic_cast<SyslogNGFamily*>(families[i].get());
    ASSERT_NE(family, nullptr);
    // Compares addresses, not contents: a family must refer to the table row itself, and
    // FamilyDefs has to return the same storage on every call.
    EXPECT_EQ(&family->def(), &FamilyDefs()[i]);
    EXPECT_EQ(family->core().sockPath(), "/run/custom.ctl");
  }
}

}  // namespace
}  // namespace vantorel::collector
