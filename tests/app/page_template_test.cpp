/*
 * Checks a small template language in two stages: Parse turns text into a template or an error,
 * and Execute fills that template from a LandingPageConfig or reports an error. The two tables of
 * failures split along that line: bad syntax must fail in Parse, while a well-formed field that
 * the data can't supply must parse and fail in Execute. Expected outputs follow from the config
 * that Sample builds.
 */
#include "app/page_template.hpp"

#include <gtest/gtest.h>

namespace vantorel::app {
namespace {

// Returned by value, so a test may change its copy. The order of the links matters, since the
// range cases spell it out.
LandingPageConfig Sample() {
  return {"css", "vantorel", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0"};
}

TEST(PageTemplateTest, ExecutesFieldsRangesAndComments) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain { text } with {single braces}", "plain { text } with {single braces}"},
      {"{{.Name}} {{.Version}} [{{.CSS}}]", "vantorel 1.0.0 [css]"},
      {"{{ .Name }}", "vantorel"},
      {"{{range .Links}}<{{.Address}}|{{.Text}}>{{end}}",
       "</metrics|Metrics></healthz|Health Check>"},
      {"\t{{range .Links}}\n\t{{.Text}}\n\t{{end}}\n", "\t\n\tMetrics\n\t\n\tHealth Check\n\t\n"},
      {"a{{/* note */}}b", "ab"},
      {"{{.Name}}{{.Name}}", "vantorelvantorel"},
  };
  // White space around actions is kept. In the tab case the range body is newline, tab, text,
  // newline, tab; it is written once per link, between the leading tab and the final newline.
  for (const auto& c : cases) {
    auto t = PageTemplate::Parse("t", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    auto out = t->Execute(Sample());
    ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message;
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(PageTemplateTest, EmptyRangeWritesNothing) {
  auto t = PageTemplate::Parse("t", "[{{range .Links}}x{{end}}]");
  ASSERT_TRUE(t.has_value());
  LandingPageConfig noLinks = Sample();
  noLinks.links.clear();
  EXPECT_EQ(t->Execute(noLinks).value(), "[]");
}

TEST(PageTemplateTest, ReportsParseErrorsWithTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"line1\n{{.Name", "template: landingPage:2: unclosed action"},
      {"{{end}}", "template: landingPage:1: unexpected {{end}}"},
      {"{{range .Links}}\n\n", "template: landingPage:3: unexpected EOF"},
      {"{{/* open }}", "template: landingPage:1: unclosed comment"},
      {"\n{{if .Name}}", "template: landingPage:2: unsupported action \"{{if .Name}}\""},
      {"{{.}}", "template: landingPage:1: unsupported action \"{{.}}\""},
      {"{{.Links.Address}}", "template: landingPage:1: unsupported action \"{{.Links.Address}}\""},
      {"{{range Links}}{{end}}", "template: landingPage:1: unsupported range over \"Links\""},
  };
  for (const auto& c : cases) {
    auto t = PageTemplate::Parse("landingPage", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message, c.error) << c.text;
  }
}

TEST(PageTemplateTest, ReportsExecutionErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\n{{.Missing}}",
       "template: p:2: executing \"p\" at <.Missing>: can't evaluate field Missing in type "
       "LandingPageConfig"},
      {"{{range .Links}}{{.Name}}{{end}}",
       "template: p:1: executing \"p\" at <.Name>: can't evaluate field Name in type "
       "LandingPageLinks"},
      {"{{.Links}}", "template: p:1: executing \"p\" at <.Links>: can't print a list"},
      {"{{range .Name}}{{end}}",
       "template: p:1: executing \"p\" at <.Name>: range can't iterate over text"},
  };
  // Inside a range the dot is the current link, so .Name, which the config has, is missing there.
  for (const auto& c : cases) {
    auto t = PageTemplate::Parse("p", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    auto out = t->Execute(Sample());
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace vantorel::app
