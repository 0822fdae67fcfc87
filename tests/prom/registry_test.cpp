/*
 * Checks how descriptors and samples are validated, what a Registry accepts, and how Gather
 * orders, merges and reports what its collectors yield. Most cases build descriptors with NewDesc,
 * turn them into samples with Gauge or NewConstMetric, pass those to a Registry through a
 * ListCollector and inspect the GatherResult. Faults travel as values: a failed sample sits in the
 * collector's list beside good ones, and a gather can return families and an error together. Error
 * messages are compared whole, so a change in wording, quoting or spacing fails here.
 */
#include "prom/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "prom/fixtures.hpp"

namespace vantorel::prom {
namespace {

using testing::FuncCollector;
using testing::Gauge;
using testing::ListCollector;

TEST(Desc, NamesAreChecked) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string err;  // empty: valid
  };
  // A colon is accepted in a metric name ("a:b_c9") but refused in a label name ("a:b").
  const std::vector<Case> cases = {
      {"syslog_ng_up", {}, ""},
      {"a:b_c9", {"type", "id", "_x"}, ""},
      {"", {}, R"("" is not a valid metric name)"},
      {"9lives", {}, R"("9lives" is not a valid metric name)"},
      {"has-dash", {}, R"("has-dash" is not a valid metric name)"},
      {"m", {"a:b"}, R"("a:b" is not a valid label name for metric "m")"},
      {"m", {"__name__"}, R"("__name__" is not a valid label name for metric "m")"},
      {"m",
       {"id", "id"},
       R"(duplicate label names in constant and variable labels for metric "m")"},
  };
  for (const auto& c : cases) {
    auto d = NewDesc(c.name, "h", c.labels);
    // NewDesc returns a descriptor even for bad input and records the fault in err, so d is
    // dereferenced without a check.
    EXPECT_EQ(d->err ? d->err->message : "", c.err) << c.name;
    // The descriptor's fault is what every sample built from it reports.
    auto s = NewConstMetric(d, MetricType::Gauge, 1, c.labels);
    // The label names double as label values, so their count matches the descriptor and the valid
    // rows give a sample with no error.
    EXPECT_EQ(s ? "" : s.error().message, c.err) << c.name;
  }
}

TEST(NewConstMetric, ChecksLabelsAndSortsThemByName) {
  auto d = NewDesc("m", "h", {"type", "id", "source"});
  // Values are matched to names in the descriptor's order: type is "src.x", id is "a", source is
  // "s". Sorting by name then moves each value along with its name, giving id, source, type.
  auto s = NewConstMetric(d, MetricType::Gauge, 42, {"src.x", "a", "s"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->labels.size(), 3u);
  EXPECT_EQ(s->labels[0].name, "id");
  EXPECT_EQ(s->labels[0].value, "a");
  EXPECT_EQ(s->labels[1].name, "source");
  EXPECT_EQ(s->labels[2].name, "type");
  EXPECT_EQ(s->labels[2].value, "src.x");

  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, \xffb would be a single escape too large for a char.
  auto bad = NewConstMetric(d, MetricType::Gauge, 1,
                            {"src.x",
                             "a\xff"
                             "b",
                             "s"});
  ASSERT_FALSE(bad);
  // In a raw string the backslash is an ordinary character, so the message must spell the bad byte
  // as the four characters \xff.
  EXPECT_EQ(bad.error().message, R"(label value "a\xffb" is not valid UTF-8)");

  auto few = NewConstMetric(d, MetricType::Gauge, 1, {"x"});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message,
            R"(inconsistent label cardinality: expected 3 label values but got 1 for metric "m")");

  // A constant sample carries one number, while a Prometheus histogram needs buckets, a sum and a
  // count.
  EXPECT_FALSE(NewConstMetric(NewDesc("h", "", {}), MetricType::Histogram, 1, {}));
}

// Collects the items through a registry of its own, which is gone on return, so callers rely on
// the result staying usable without it. The check on Register is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
GatherResult GatherOf(std::vector<Result<Sample>> items) {
  Registry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<ListCollector>(std::move(items))));
  return reg.Gather();
}

TEST(Gather, SortsFamiliesByNameAndSamplesByLabelCountThenValues) {
  auto b = NewDesc("b_family", "B.", {"x", "y"});
  auto a = NewDesc("a_family", "A.", {});
  auto upper = NewDesc("Z_upper", "Z.", {});
  // Two descriptors share a name and help but differ in their labels. Their samples still land in
  // one family, which is why four families come out of five descriptors.
  auto twoLabels = NewDesc("c_mixed", "C.", {"k", "l"});
  auto oneLabel = NewDesc("c_mixed", "C.", {"k"});
  auto r = GatherOf({
      Gauge(b, 1, {"b", "a"}),
      Gauge(b, 2, {"a", "z"}),
      Gauge(b, 3, {"a", "b"}),
      Gauge(b, 4, {"\xc3\xa9", "a"}),  // é sorts after ASCII in byte order
      Gauge(b, 5, {"B", "a"}),
      Gauge(a, 6, {}),
      Gauge(upper, 7, {}),
      Gauge(twoLabels, 8, {"a", "a"}),
      Gauge(oneLabel, 9, {"z"}),
  });
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_EQ(r.families.size(), 4u);
  // Names are ordered by byte, so the capital Z (0x5A) comes before a (0x61).
  EXPECT_EQ(r.families[0].name, "Z_upper");
  EXPECT_EQ(r.families[1].name, "a_family");
  EXPECT_EQ(r.families[2].name, "b_family");
  EXPECT_EQ(r.families[3].name, "c_mixed");
  // The sample values serve as tags to read the order back. By x, then y: B/a (5), a/b (3), a/z
  // (2), b/a (1), é/a (4).
  std::vector<double> order;
  for (const auto& s : r.families[2].samples) order.push_back(s.value);
  EXPECT_EQ(order, (std::vector<double>{5, 3, 2, 1, 4}));
  // Fewer labels first, whatever the values.
  EXPECT_EQ(r.families[3].samples[0].value, 9);
  EXPECT_EQ(r.families[3].samples[1].value, 8);
  EXPECT_EQ(r.families[1].help, "A.");
  EXPECT_EQ(r.families[1].type, MetricType::Gauge);
}

// Values that share long prefixes, differ only past their first eight
// bytes, hold zero bytes or end where others go on, in both the generic and
// the direct way in: the order must be plain byte order of the values.
TEST(Gather, OrdersValuesByTheirBytesWhereverTheyDiffer) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes. Without it a string would end at the first one, the third
  // entry would equal the first and the eighth the ninth, and the gather would report duplicates.
  const std::vector<std::string> values = {
      "/var/log/app/000123.log",
      "/var/log/app/000123.lo",
      "/var/log/app/000123.log\0"s,
      "/var/log/app/000124.log",
      "/var/log/app/0001230",
      "/var/log/app/",
      "/var/log/app/000123.lof",
      "/var/log/app/000123\0x"s,
      "/var/log/app/000123",
      "/var/log/app/\xc3\xbf",
      "/var/log/apq",
  };
  auto d = NewDesc("m", "h", {"zone", "path"});
  // The lambda holds values and d by reference, so both must still be alive when the registry runs
  // it.
  auto direct = std::make_shared<FuncCollector>([&](SampleSink& sink) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string_view labels[] = {"b", values[i]};
      sink.AddConst(d, MetricType::Gauge, static_cast<double>(i), labels);
    }
  });
  // The generic samples use zone "a" and the direct ones "b", so the 22 series are distinct
  // although both collectors go through the same paths.
  std::vector<Result<Sample>> generic;
  for (size_t i = 0; i < values.size(); ++i) {
    generic.push_back(Gauge(d, static_cast<double>(i), {"a", values[i]}));
  }
  Registry reg;
  ASSERT_TRUE(reg.Register(direct));
  ASSERT_TRUE(reg.Register(std::make_shared<ListCollector>(std::move(generic))));
  auto r = reg.Gather();
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_EQ(r.families.size(), 1u);

  // Labels are sorted by name, path before zone, so path decides first.
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& v : values) {
    want.emplace_back(v, "a");
    want.emplace_back(v, "b");
  }
  // std::string compares chars as unsigned bytes and a shorter prefix comes first, so this is the
  // byte order wanted. For example 000123 is followed by 000123\0x, then 000123.lo, 000123.lof,
  // 000123.log, and only later 0001230, as '.' is below '0'.
  std::sort(want.begin(), want.end());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : r.families[0].samples) {
    ASSERT_EQ(s.labels.size(), 2u);
    EXPECT_EQ(s.labels[0].name, "path");
    EXPECT_EQ(s.labels[1].name, "zone");
    got.emplace_back(std::string(s.labels[0].value), std::string(s.labels[1].value));
  }
  EXPECT_EQ(got, want);
}

TEST(Gather, NothingCollectedGivesNoFamilies) {
  Registry reg;
  auto r = reg.Gather();
  EXPECT_TRUE(r.families.empty());
  EXPECT_FALSE(r.error);
}

TEST(Gather, DuplicateSampleIsReportedWithTheLaterSample) {
  auto d =
      NewDesc("syslog_ng_destination_messages_written_total", "W.", {"type", "id", "destination"});
  // The first two samples agree in every label and clash; the third differs in id and is no
  // duplicate.
  auto r = GatherOf({Gauge(d, 3, {"dst.file", "i", "d"}), Gauge(d, 5, {"dst.file", "i", "d"}),
                     Gauge(d, 7, {"dst.file", "j", "d"})});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message,
            "collected metric \"syslog_ng_destination_messages_written_total\" { "
            "label:<name:\"destination\" value:\"d\" > label:<name:\"id\" value:\"i\" > "
            "label:<name:\"type\" value:\"dst.file\" > gauge:<value:5 > } was collected before "
            "with the same name and label values");
  // The first of the two is kept in the families returned beside the error.
  ASSERT_EQ(r.families.size(), 1u);
  // Samples 3 and 7 remain; 5 was dropped as the repeat.
  ASSERT_EQ(r.families[0].samples.size(), 2u);
  EXPECT_EQ(r.families[0].samples[0].value, 3);
}

TEST(Gather, SeveralErrorsAreJoinedInCollectionOrder) {
  auto d = NewDesc("m", "h", {"l"});
  auto up = NewDesc("up", "h", {});
  // The faults are interleaved on purpose: m, a bad label value, up, then m again. Grouping the
  // errors by family would put both m messages together and fail the comparison.
  auto r = GatherOf({
      Gauge(d, 1, {"x"}),
      Gauge(up, 1, {}),
      Gauge(d, 2, {"x"}),
      NewConstMetric(d, MetricType::Gauge, 3, {"\xfe"}),
      Gauge(up, 1e6, {}),
      Gauge(d, 2, {"w\"\n\xc3\xa9"}),
      Gauge(d, 2, {"w\"\n\xc3\xa9"}),
  });
  ASSERT_TRUE(r.error);
  // Two escaping styles meet here: the UTF-8 error shows a bad byte in hex (\xfe), while the
  // printed label shows the bytes of é in octal (\303\251).
  EXPECT_EQ(r.error->message,
            "4 error(s) occurred:\n"
            "* collected metric \"m\" { label:<name:\"l\" value:\"x\" > gauge:<value:2 > } was "
            "collected before with the same name and label values\n"
            "* label value \"\\xfe\" is not valid UTF-8\n"
            "* collected metric \"up\" { gauge:<value:1e+06 > } was collected before with the "
            "same name and label values\n"
            "* collected metric \"m\" { label:<name:\"l\" value:\"w\\\"\\n\\303\\251\" > "
            "gauge:<value:2 > } was collected before with the same name and label values");
}

TEST(Gather, SameSeriesFromSeparateCollectorsIsADuplicate) {
  auto d = NewDesc("m", "h", {});
  Registry reg;
  // Neither collector announces a descriptor, so both registrations pass and the clash can only
  // show up in Gather.
  ASSERT_TRUE(
      reg.Register(std::make_shared<ListCollector>(std::vector<Result<Sample>>{Gauge(d, 1, {})})));
  ASSERT_TRUE(
      reg.Register(std::make_shared<ListCollector>(std::vector<Result<Sample>>{Gauge(d, 1, {})})));
  auto r = reg.Gather();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message,
            "collected metric \"m\" { gauge:<value:1 > } was collected before with the same name "
            "and label values");
}

TEST(Gather, FamilyMembersMustAgreeOnHelpAndType) {
  auto d = NewDesc("m", "First.", {"l"});
  auto otherHelp = NewDesc("m", "Second.", {"l"});
  // The first sample sets the help and type the family is held to. The label values differ, so no
  // duplicate error mixes with the two mismatches.
  auto r = GatherOf({
      Gauge(d, 1, {"a"}),
      Gauge(otherHelp, 2, {"b"}),
      *NewConstMetric(d, MetricType::Counter, 3, {"c"}),
  });
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message,
            "2 error(s) occurred:\n"
            "* collected metric m label:<name:\"l\" value:\"b\" > gauge:<value:2 >  has help "
            "\"Second.\" but should have \"First.\"\n"
            "* collected metric m label:<name:\"l\" value:\"c\" > counter:<value:3 >  should be a "
            "Gauge");
}

TEST(Register, UncheckedAndCheckedCollectors) {
  Registry reg;
  // Announcing nothing: accepted, and again, without any check.
  EXPECT_TRUE(reg.Register(std::make_shared<ListCollector>(std::vector<Result<Sample>>{})));
  EXPECT_TRUE(reg.Register(std::make_shared<ListCollector>(std::vector<Result<Sample>>{})));

  auto d = NewDesc("m", "h", {"l"});
  // Builds a collector that announces descriptors but yields no samples, so only the registration
  // checks come into play.
  auto announce = [](std::vector<DescPtr> descs) {
    return std::make_shared<ListCollector>(std::vector<Result<Sample>>{}, std::move(descs));
  };
  EXPECT_TRUE(reg.Register(announce({d})));
  // This is a new descriptor object with the same content as d, so the duplicate must be
  // recognised by content, not by pointer.
  auto dup = reg.Register(announce({NewDesc("m", "h", {"l"})}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate metrics collector registration attempted");
  auto clash = reg.Register(announce({NewDesc("m", "other", {"l"})}));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message,
            "a previously registered descriptor with the same fully-qualified name as \"m\" has "
            "different label names or a different help string");
  // The fault stored in the descriptor by NewDesc comes back as the registration error.
  auto invalid = reg.Register(announce({NewDesc("bad name", "h", {})}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "\"bad name\" is not a valid metric name");
}

}  // namespace
}  // namespace vantorel::prom
