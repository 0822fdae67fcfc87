// A plain text template for the landing page, in the familiar "{{...}}"
// action syntax, without HTML escaping:
//   {{.Field}}            the field's text
//   {{range .Field}}...{{end}}   the body once per list element, with the
//                         element as the new dot
//   {{/* comment */}}     nothing
// The dot starts as a LandingPageConfig; inside range over Links it is a
// LandingPageLinks.
//
// A parsed template is immutable: Execute may run on any thread at once.
// Parse fails on malformed actions; Execute fails on fields the dot's type
// lacks or on printing/ranging over the wrong kind of field. Messages read
// "template: <name>:<line>: <what went wrong>".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vantorel::app {

// The page's data. The template names these fields .Address and .Text, and
// .CSS, .Name, .Links and .Version (page_template.cpp maps the names).
struct LandingPageLinks {
  std::string address;
  std::string text;
};

struct LandingPageConfig {
  std::string css;
  std::string name;
  std::vector<LandingPageLinks> links;
  std::string version;
};

class PageTemplate {
 public:
  static Result<PageTemplate> Parse(std::string name, std::string_view text);
  Result<std::string> Execute(const LandingPageConfig& data) const;

  struct Node;

 private:
  PageTemplate(std::string name, std::shared_ptr<const Node> root)
      : name_(std::move(name)), root_(std::move(root)) {}
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace vantorel::app
