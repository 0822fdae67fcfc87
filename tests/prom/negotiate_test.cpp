/*
 * Pins down how the request's Accept and Accept-Encoding headers choose the form of the response.
 * Both tests walk a table of header values. NegotiateFormat takes one Accept value and gives a
 * format together with the complete Content-Type, including the escaping name. NegotiateEncoding
 * takes the Accept-Encoding lines and gives a coding, or the answer that none is acceptable. Cases
 * do not depend on one another, so a new one can go anywhere in its table.
 */
#include "prom/negotiate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel::prom {
namespace {

constexpr std::string_view kText = "text/plain; version=0.0.4; charset=utf-8";
// Ends right after "encoding=", so that the test can add the name of the encoding that belongs to
// the expected format.
constexpr std::string_view kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

// Text is the fallback when no entry chooses a format, so an empty header, openmetrics-text and a
// text version other than 0.0.4 all end there, with a Content-Type that still says version=0.0.4.
TEST(NegotiateFormat, Table) {
  const std::string delim =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  struct Case {
    std::string accept;
    Format format;
    std::string escaping;
  };
  const std::vector<Case> cases = {
      {"", Format::Text, "underscores"},
      {"application/openmetrics-text; version=1.0.0", Format::Text, "underscores"},
      {delim, Format::ProtoDelimited, "underscores"},
      {" application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; encoding "
       "= text ",
       Format::ProtoText, "underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-"
       "text",
       Format::ProtoCompactText, "underscores"},
      // Unknown encoding or proto: the entry does not choose.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       Format::Text, "underscores"},
      {"application/vnd.google.protobuf;proto=other;encoding=delimited", Format::Text,
       "underscores"},
      // Compared exactly as written.
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "delimited",
       Format::Text, "underscores"},
      {"text/plain;version=1.0.0", Format::Text, "underscores"},
      {"text/plain;version=1.0.0," + delim, Format::ProtoDelimited, "underscores"},
      {"text/plain;version=0.0.4," + delim, Format::Text, "underscores"},
      {"text/plain," + delim, Format::Text, "underscores"},
      // Weights order the entries; a wildcard goes after a concrete type.
      {"text/plain;q=0.5," + delim + ";q=0.7", Format::ProtoDelimited, "underscores"},
      {delim + ";q=0.2,text/plain;q=0.3", Format::Text, "underscores"},
      {"*/*;escaping=dots," + delim, Format::ProtoDelimited, "underscores"},
      {"*;escaping=dots," + delim + ";q=0.1", Format::ProtoDelimited, "dots"},
      {"text/*;q=0.9," + delim + ";q=0.9;escaping=values", Format::ProtoDelimited, "values"},
      // A weight that cannot be read counts as 0.
      {"text/plain;q=high," + delim + ";q=0.1", Format::ProtoDelimited, "underscores"},
      // Escaping from an entry that does not choose still counts.
      {"text/plain;version=0.0.4;escaping=allow-utf-8", Format::Text, "allow-utf-8"},
      {"text/plain;version=0.0.4;escaping=bogus", Format::Text, "underscores"},
      {"application/json;escaping=values,text/plain;q=0.5", Format::Text, "values"},
      {delim + ";escaping=dots", Format::ProtoDelimited, "dots"},
      // The last escaping examined up to the choosing entry wins; entries
      // ranked after it do not count, and without a chooser all do.
      {"*/*;escaping=dots,application/json;escaping=values," + delim + ";q=0.5",
       Format::ProtoDelimited, "dots"},
      {delim + ";q=0.5,*/*;q=0.4;escaping=dots", Format::ProtoDelimited, "underscores"},
      {"*/*;escaping=dots,text/*;escaping=values", Format::Text, "dots"},
      {"*/json;escaping=dots,*/*;escaping=values,*/x;q=0.1", Format::Text, "values"},
      {"a/b;escaping=values," + delim + ";escaping=bogus", Format::ProtoDelimited, "values"},
      // Malformed entries are skipped.
      {"a/b/c;escaping=dots,,;,text", Format::Text, "underscores"},
      {"text/plain;escaping", Format::Text, "underscores"},
  };
  for (const auto& c : cases) {
    const auto n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format) << c.accept;
    // Builds the whole header from the format: ProtoText with escaping dots gives kProto, then
    // "text", then "; escaping=dots". Comparing the complete string also covers the spaces and the
    // order of the parameters.
    std::string want(c.format == Format::Text ? kText : kProto);
    if (c.format == Format::ProtoDelimited) want += "delimited";
    if (c.format == Format::ProtoText) want += "text";
    if (c.format == Format::ProtoCompactText) want += "compact-text";
    EXPECT_EQ(n.contentType, want + "; escaping=" + c.escaping) << c.accept;
  }
}

TEST(NegotiateEncoding, Table) {
  struct Case {
    // One element per header line. No line at all and a single empty line are different inputs,
    // and both must give Identity.
    std::vector<std::string_view> lines;
    Coding want;
  };
  // Gzip has to be named and to outweigh identity: at 0.5 each identity wins, and "*" alone does
  // not bring gzip in. Names are compared exactly, so GZIP counts as unknown, like br. The cases
  // for unreadable input start with identity at 0.1 as a probe: if the gzip entry after it is
  // understood, its higher weight wins, and if reading stops there, identity is what remains.
  const std::vector<Case> cases = {
      {{}, Coding::Identity},
      {{""}, Coding::Identity},
      {{"gzip"}, Coding::Gzip},
      {{"gzip, deflate, br"}, Coding::Gzip},
      {{"gzip;q=0"}, Coding::NoneAcceptable},
      {{"*"}, Coding::Identity},
      {{"identity, gzip"}, Coding::Identity},
      {{"identity;q=0.5, gzip;q=1"}, Coding::Gzip},
      {{"identity;q=0.5, gzip;q=0.5"}, Coding::Identity},
      {{"gzip;q=0.4, *;q=0.5"}, Coding::Identity},
      {{"*;q=0"}, Coding::NoneAcceptable},
      {{"identity;q=0, gzip;q=0"}, Coding::NoneAcceptable},
      {{"identity;q=0"}, Coding::NoneAcceptable},
      {{"identity;q=0, gzip;q=0.001"}, Coding::Gzip},
      {{"br"}, Coding::Identity},
      {{"deflate"}, Coding::Identity},
      {{"zstd"}, Coding::Identity},
      {{"GZIP"}, Coding::Identity},
      {{"  gzip ; q=0.8 ,identity;q=0.2"}, Coding::Gzip},
      // Several header lines are read together.
      {{"identity;q=0.1", "gzip;q=0.9"}, Coding::Gzip},
      // A line is read up to what cannot be understood.
      {{"identity;q=0.1, gzip;level=9"}, Coding::Identity},
      {{"gzip;level=9, identity;q=0.1"}, Coding::Identity},
      {{"identity;q=0.1, gzip;q=2"}, Coding::Identity},
      {{"identity;q=0.1, gzip;q=1.5"}, Coding::Gzip},
      {{"identity;q=0.1, gzip;q=.5"}, Coding::Identity},
      {{"identity;q=0.1, gzip;q=0.50000000000000000000000000000001"}, Coding::Gzip},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the header lines are joined with " | " to show in the failure
    // message which one went wrong.
    std::string shown;
    for (auto l : c.lines) shown += std::string(l) + " | ";
    EXPECT_EQ(NegotiateEncoding(c.lines), c.want) << shown;
  }
}

}  // namespace
}  // namespace vantorel::prom
