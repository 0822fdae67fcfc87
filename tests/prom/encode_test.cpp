/*
 * Checks the encoders that turn gathered families into a response body, and the gzip step for such
 * a body, from the smallest piece upwards. Number formatting is compared with a fixed table and
 * with std::to_chars. The text form is compared with output written out by hand and with a simple
 * escaper, while the protobuf forms are parsed with libprotobuf and compared byte for byte with
 * what it writes itself. SampleFamilies feeds both text and protobuf tests, so changing it changes
 * expected values in several of them. The tests share no state and can run in any order.
 */
#include "prom/encode.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "prom/fixtures.hpp"
#include "prom/gzip.hpp"
#include "prom/metrics.pb.h"
#include "prom/pb_reference.hpp"
#include "support/gunzip.hpp"

namespace vantorel::prom {
namespace {

using testing::Gauge;
using vantorel::testing::Gunzip;

// Plain digits give way to an exponent from 1e6 upwards and below 0.0001: 999999 stays as it is,
// 1e6 becomes 1e+06 and 0.00001 becomes 1e-05. Negative zero loses its sign, while positive
// infinity gains one.
TEST(AppendValue, ShortestRoundTripForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {18446744073709551615.0, "1.8446744073709552e+19"},  // a 64-bit counter at its top
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.5e-300, "-2.5e-300"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& [v, want] : cases) {
    // Starting from a non-empty string shows that AppendValue appends and keeps what is already
    // there.
    std::string out = "x";
    AppendValue(out, v);
    EXPECT_EQ(out, "x" + want) << want;
  }
}

// Whole numbers take a shortcut; it must agree with the general form
// everywhere, above all around 1e6 and 2^53.
TEST(AppendValue, WholeNumbersAgreeWithTheGeneralForm) {
  // Picked by hand: both sides of 1e6, trailing zeros that the exponent form drops (1200000 is
  // 1.2e+06), and 2^53 next to 2^53 - 1.
  std::vector<double> values = {999999,
                                1000000,
                                1000001,
                                1200000,
                                123456789012345,
                                1e15,
                                9.999999999999998e15,
                                9007199254740991,
                                9007199254740992,
                                -999999,
                                -1e6,
                                -1234567,
                                10,
                                100000};
  // State of a xorshift generator. The fixed seed makes a failure repeatable, and it must not be
  // 0, since shifts and xors would then give 0 for ever.
  uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The shift of 0 to 59 bits spreads the whole numbers over magnitudes from 5 to 64 bits;
    // without it nearly all would be close to 2^64.
    const double whole = static_cast<double>(x >> (x % 60));
    values.push_back(i % 2 ? whole : -whole);
    // x >> 11 leaves 53 bits, which a double holds exactly. Scaling by 2^0 down to 2^-79 then
    // gives mostly fractions, so the path for numbers that are not whole is compared too.
    values.push_back(std::ldexp(static_cast<double>(x >> 11), -static_cast<int>(x % 80)));
  }
  for (double v : values) {
    // Zero is the one value where the two forms differ: to_chars writes "-0" for negative zero,
    // AppendValue writes "0". A large shift above can produce it.
    if (v == 0) continue;
    // The longest shortest form of a double has 24 characters, such as -2.2250738585072014e-308,
    // so to_chars cannot run out of room and its error code needs no check.
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general).ptr;
    std::string out;
    AppendValue(out, v);
    ASSERT_EQ(out, std::string(buf, end)) << v;
  }
}

// Label values are given in the order of the description (type, id, source), but the tests expect
// them sorted by name: id, source, type. The second sample also has an empty source, which must
// still be written as a label.
std::vector<Family> SampleFamilies() {
  auto src = NewDesc("syslog_ng_source_messages_processed_total",
                     "Number of messages processed by this source.", {"type", "id", "source"});
  auto up = NewDesc("syslog_ng_up", "Help with \\ backslash\nand \"quote\".", {});
  Family a = MakeFamily(src->name, src->help, MetricType::Gauge,
                        {Gauge(src, 42, {"src.file", "s_file#0", "/var/log/in"}),
                         Gauge(src, 1e6, {"src.x", "quote\" back\\slash\nline", ""})});
  Family b = MakeFamily(up->name, up->help, MetricType::Gauge, {Gauge(up, 1, {})});
  // Placed between the two others, so that a header, separator or length written for a family
  // without samples would show up in the middle of the output.
  Family empty = MakeFamily("empty_family", "Never written.", MetricType::Gauge, {});
  return {a, empty, b};
}

// Help and label values are escaped differently: both escape backslash and line feed, but a quote
// is escaped only in a label value. A sample without labels has no braces.
TEST(EncodeText, WritesHelpTypeAndEscapedSamples) {
  std::string out;
  EncodeText(SampleFamilies(), out);
  EXPECT_EQ(out,
            "# HELP syslog_ng_source_messages_processed_total Number of messages processed by "
            "this source.\n"
            "# TYPE syslog_ng_source_messages_processed_total gauge\n"
            "syslog_ng_source_messages_processed_total{id=\"s_file#0\",source=\"/var/log/"
            "in\",type=\"src.file\"} 42\n"
            "syslog_ng_source_messages_processed_total{id=\"quote\\\" "
            "back\\\\slash\\nline\",source=\"\",type=\"src.x\"} 1e+06\n"
            "# HELP syslog_ng_up Help with \\\\ backslash\\nand \"quote\".\n"
            "# TYPE syslog_ng_up gauge\n"
            "syslog_ng_up 1\n");
}

// Every special byte at every position of values up to five words long,
// against a plain byte-by-byte escaper.
TEST(EncodeText, EscapesWhereverTheSpecialByteSits) {
  auto d = NewDesc("m", "h", {"l"});
  for (char special : {'\\', '\n', '"'}) {
    for (size_t len = 1; len <= 40; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string value(len, 'a');
        value[at] = special;
        std::string want = "m{l=\"";
        for (char c : value) {
          // A line feed becomes a backslash and the letter n; the other two keep their own byte
          // after the backslash. With length 3, position 1 and a line feed, the expected value is
          // a, backslash, n, a.
          if (c == '\\' || c == '\n' || c == '"') want += '\\';
          want += c == '\n' ? 'n' : c;
        }
        want += "\"} 1\n";
        std::string out;
        EncodeText({MakeFamily("m", "h", MetricType::Gauge, {Gauge(d, 1, {value})})}, out);
        // Cutting at "m{" skips the HELP and TYPE lines, which do not contain that text. ASSERT
        // stops at the first of the 2460 combinations that fails.
        ASSERT_EQ(out.substr(out.find("m{")), want) << len << " " << at;
      }
    }
  }
}

namespace pb = io::prometheus::client;

TEST(EncodeProto, DelimitedDecodesWithTheGeneratedClasses) {
  std::string out;
  EncodeProto(Format::ProtoDelimited, SampleFamilies(), out);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(out.data()),
                                            static_cast<int>(out.size()));
  std::vector<pb::MetricFamily> got;
  uint32_t size;
  while (in.ReadVarint32(&size)) {
    // The position just after the length is the first byte of the message, and is used below to
    // cut the same bytes out of the output.
    const auto at = static_cast<size_t>(in.CurrentPosition());
    // ParseFromCodedStream reads up to the limit or the end of the stream. Without the limit it
    // would take the next family's length for a field of this one, and without the PopLimit below
    // the next length could not be read.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily mf;
    ASSERT_TRUE(mf.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    // Byte for byte what libprotobuf writes for the whole message.
    EXPECT_EQ(mf.SerializeAsString(), out.substr(at, size));
    got.push_back(mf);
  }
  // The loop ends as soon as no length can be read, so the position is checked to be the end of
  // the output.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(out.size()));
  ASSERT_EQ(got.size(), 2u);  // the empty family is not written
  EXPECT_EQ(got[0].name(), "syslog_ng_source_messages_processed_total");
  EXPECT_EQ(got[0].help(), "Number of messages processed by this source.");
  EXPECT_EQ(got[0].type(), pb::GAUGE);
  ASSERT_EQ(got[0].metric_size(), 2);
  const auto& m = got[0].metric(1);
  ASSERT_EQ(m.label_size(), 3);
  EXPECT_EQ(m.label(0).name(), "id");
  EXPECT_EQ(m.label(0).value(), "quote\" back\\slash\nline");
  EXPECT_EQ(m.label(2).name(), "type");
  EXPECT_TRUE(m.has_gauge());
  EXPECT_EQ(m.gauge().value(), 1e6);
  EXPECT_FALSE(m.has_timestamp_ms());
  EXPECT_EQ(got[1].name(), "syslog_ng_up");
  EXPECT_EQ(got[1].metric(0).label_size(), 0);
  EXPECT_EQ(got[1].metric(0).gauge().value(), 1);
}

// Every type; empty names and values; lengths on both sides of a one-byte
// length; every byte value, quotes, apostrophes, DEL and UTF-8 in texts;
// the doubles whose digits or bits matter.
std::vector<Family> ProtoEdgeFamilies() {
  // 127 is the largest length that fits one varint byte; 300 takes two (0xac 0x02).
  const std::string longValue(300, 'v');
  const std::string edge(127, 'e');
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  const std::string text = "it's \"q\" \\ \t\r\n\x7f\x01 \xc3\xa9\xe2\x82\xac";
  std::vector<Family> families;
  for (auto type : {MetricType::Counter, MetricType::Gauge, MetricType::Untyped}) {
    auto d = NewDesc("m_" + std::string(TypeName(type)), std::string(200, 'h') + text, {"a", "b"});
    std::vector<Sample> samples;
    // The zeros, and likewise the NaNs, differ in their sign bit, which the eight raw bytes of the
    // delimited form carry. 5e-324 is the smallest subnormal double, and the next two are the
    // smallest normal and the largest finite one.
    for (double v : {0.0,
                     -0.0,
                     1.5,
                     0.1,
                     1e6,
                     1e15,
                     1e16,
                     1e21,
                     1e-5,
                     1e-7,
                     123456789.123456789,
                     1.0 / 3,
                     2.0 / 3,
                     5e-324,
                     2.2250738585072014e-308,
                     1.7976931348623157e308,
                     -12345.678,
                     std::numeric_limits<double>::quiet_NaN(),
                     -std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
      // Two samples for each of the 21 values, plus the one after the loop, make 43 per family.
      samples.push_back(*NewConstMetric(d, type, v, {"", longValue}));
      samples.push_back(*NewConstMetric(d, type, v, {edge, text}));
    }
    samples.push_back(*NewConstMetric(d, type, 1, {"\xc3\xa9", "x"}));
    families.push_back(MakeFamily(d->name, d->help, type, samples));
  }
  // Not valid UTF-8 as a whole: the family is built by hand, as the
  // encoders are handed whatever they get.
  auto raw = NewDesc("raw", everyByte, {"v"});
  Sample s{raw, MetricType::Gauge, {{"v", everyByte}}, 2};
  families.push_back(MakeFamily("raw", everyByte, MetricType::Gauge, {s}));
  auto bare = NewDesc("bare", "", {});
  families.push_back(
      MakeFamily("bare", "", MetricType::Gauge, {*NewConstMetric(bare, MetricType::Gauge, 7, {})}));
  families.push_back(MakeFamily("empty", "", MetricType::Gauge, {}));
  return families;
}

TEST(EncodeProto, EveryFormIsWhatLibprotobufWrites) {
  // A message of 16 to 30 bytes: a short string's first growth may give
  // more room than asked for.
  const auto small = NewDesc("a", "helper", {});
  // The delimited message has 26 bytes: 3 for the name, 8 for the help, 2 for the type and 13 for
  // the one metric.
  const std::vector<Family> tiny = {
      MakeFamily("a", "helper", MetricType::Gauge, {Gauge(small, 1, {})})};
  for (const auto& families : {ProtoEdgeFamilies(), SampleFamilies(), tiny}) {
    std::string out;
    EncodeProto(Format::ProtoDelimited, families, out);
    EXPECT_EQ(out, testing::ReferenceDelimited(families));
    // Emptied between the forms, so that each comparison sees the output of one call.
    out.clear();
    EncodeProto(Format::ProtoText, families, out);
    EXPECT_EQ(out, testing::ReferenceText(families, false));
    out.clear();
    EncodeProto(Format::ProtoCompactText, families, out);
    EXPECT_EQ(out, testing::ReferenceText(families, true));
  }
}

TEST(EncodeProto, TextFormsParseBackOneFamilyEach) {
  for (auto format : {Format::ProtoText, Format::ProtoCompactText}) {
    std::string out;
    EncodeProto(format, SampleFamilies(), out);
    // The line feed inside a label value is escaped, so the line feeds counted here are just those
    // that end the two non-empty families.
    if (format == Format::ProtoCompactText) {
      // One line per family.
      ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
      const std::string first = out.substr(0, out.find('\n'));
      pb::MetricFamily mf;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(first, &mf));
      EXPECT_EQ(mf.metric(1).label(0).value(), "quote\" back\\slash\nline");
    } else {
      // Families are separated by an empty line.
      const auto cut = out.find("\n\n");
      // The first family's last line feed and the separator make up the two characters found, so
      // cut + 2 is the start of the second non-empty family.
      ASSERT_NE(cut, std::string::npos);
      pb::MetricFamily mf;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(out.substr(cut + 2), &mf));
      EXPECT_EQ(mf.name(), "syslog_ng_up");
      EXPECT_EQ(mf.type(), pb::GAUGE);
    }
  }
}

TEST(Gzip, RoundTripsEmptySmallAndLargeBodies) {
  std::string large;
  // Multiplying by 7919 modulo 100003 scatters the numbers, so the roughly two megabytes do not
  // shrink to almost nothing. The largest product, 199999 * 7919, still fits an int.
  for (int i = 0; i < 200000; ++i) large += "line " + std::to_string(i * 7919 % 100003) + "\n";
  for (const std::string& body : {std::string(), std::string("x"), large}) {
    auto z = Gzip(body);
    ASSERT_TRUE(z);
    // A gzip member has a 10-byte header and an 8-byte trailer, so even an empty body gives at
    // least 18 bytes.
    ASSERT_GE(z->size(), 18u);
    // Magic, deflate, no flags, no time, no level hint, OS unknown: the same
    // header every run, as the usual gzip writers put it.
    EXPECT_EQ(z->substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(Gunzip(*z), body);
  }
}

}  // namespace
}  // namespace vantorel::prom
