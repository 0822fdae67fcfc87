/*
 * Parses template text into a tree of nodes, then walks that tree against a page record to build
 * the output string. Parse scans the text once, left to right, keeping a stack of open ranges so
 * that nested bodies land in the right node. Execute hands the root to an Executor, which recurses
 * through the nodes, resolves names with Lookup and appends to one string. Syntax errors surface
 * in Parse; unknown fields and wrong kinds surface only when Execute reaches them.
 */
#include "app/page_template.hpp"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vantorel::app {

struct PageTemplate::Node {
  enum class Kind { List, Text, Field, Range };
  Kind kind = Kind::List;
  std::string text;            // Text: the bytes; Field and Range: the field name
  int line = 1;                // where the action starts, for messages
  std::vector<Node> children;  // List and Range
};

namespace {

using Node = PageTemplate::Node;

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// ".Name" with a plain identifier after the dot; chains and the bare dot
// are not part of this dialect.
bool FieldName(std::string_view ref, std::string& name) {
  // Two characters are the least that can name a field, so the bare dot fails here and ref[0]
  // below is safe to read once the dot is removed.
  if (ref.size() < 2 || ref[0] != '.') return false;
  ref.remove_prefix(1);
  bool ok = std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!ok || (ref[0] >= '0' && ref[0] <= '9')) return false;
  name = std::string(ref);
  return true;
}

// What a field evaluates to: text, or the link list.
using Value = std::variant<std::string_view, const std::vector<LandingPageLinks>*>;
// The dot: the page record, or one link inside range.
using Dot = std::variant<const LandingPageConfig*, const LandingPageLinks*>;

std::string_view TypeName(const Dot& dot) {
  return std::holds_alternative<const LandingPageConfig*>(dot) ? "LandingPageConfig"
                                                               : "LandingPageLinks";
}

// The result points into the record behind the dot and copies nothing, so that record must outlive
// the Value. An empty optional means the dot's type has no such field, which differs from a field
// that holds empty text.
std::optional<Value> Lookup(const Dot& dot, std::string_view name) {
  if (auto* page = std::get_if<const LandingPageConfig*>(&dot)) {
    const LandingPageConfig& p = **page;
    if (name == "CSS") return Value(std::string_view(p.css));
    if (name == "Name") return Value(std::string_view(p.name));
    if (name == "Version") return Value(std::string_view(p.version));
    if (name == "Links") return Value(&p.links);
    return std::nullopt;
  }
  const LandingPageLinks& l = *std::get<const LandingPageLinks*>(dot);
  if (name == "Address") return Value(std::string_view(l.address));
  if (name == "Text") return Value(std::string_view(l.text));
  return std::nullopt;
}

// Lives for one Execute call: both references belong to the caller, and all nodes append to the
// same out.
struct Executor {
  const std::string& name;
  std::string& out;

  Result<void> Run(const Node& node, const Dot& dot) {
    switch (node.kind) {
      case Node::Kind::List:
        for (const Node& child : node.children) {
          if (auto r = Run(child, dot); !r) return r;
        }
        return {};
      case Node::Kind::Text:
        out += node.text;
        return {};
      case Node::Kind::Field: {
        auto value = Eval(node, dot);
        if (!value) return std::unexpected(value.error());
        auto* text = std::get_if<std::string_view>(&*value);
        if (text == nullptr) return Failure(node, "can't print a list");
        out += *text;
        return {};
      }
      case Node::Kind::Range: {
        auto value = Eval(node, dot);
        if (!value) return std::unexpected(value.error());
        auto* links = std::get_if<const std::vector<LandingPageLinks>*>(&*value);
        if (links == nullptr) return Failure(node, "range can't iterate over text");
        // An empty list runs the body zero times, so a wrong field name inside it goes unnoticed
        // until there is a link.
        for (const LandingPageLinks& link : **links) {
          for (const Node& child : node.children) {
            // The link replaces the dot for the whole body: .Name or a nested range over .Links in
            // there fails, as Lookup then knows only Address and Text.
            if (auto r = Run(child, Dot(&link)); !r) return r;
          }
        }
        return {};
      }
    }
    return {};
  }

  Result<Value> Eval(const Node& node, const Dot& dot) {
    auto value = Lookup(dot, node.text);
    if (!value) {
      return Failure(node,
                     fmt::format("can't evaluate field {} in type {}", node.text, TypeName(dot)));
    }
    return *value;
  }

  std::unexpected<Error> Failure(const Node& node, std::string_view what) {
    return vantorel::Fail(fmt::format("template: {}:{}: executing \"{}\" at <.{}>: {}", name,
                                      node.line, name, node.text, what));
  }
};

}  // namespace

Result<PageTemplate> PageTemplate::Parse(std::string name, std::string_view text) {
  auto root = std::make_shared<Node>();
  // Open range nodes; the back is where new nodes go.
  std::vector<Node*> open{root.get()};
  int line = 1;
  auto fail = [&](std::string_view what) {
    return vantorel::Fail(fmt::format("template: {}:{}: {}", name, line, what));
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("{{", pos);
    std::string_view plain =
        text.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
    if (!plain.empty()) {
      open.back()->children.push_back(Node{Node::Kind::Text, std::string(plain), line, {}});
      line += static_cast<int>(std::count(plain.begin(), plain.end(), '\n'));
    }
    if (start == std::string_view::npos) break;

    size_t end = text.find("}}", start + 2);
    if (end == std::string_view::npos) return fail("unclosed action");
    std::string_view raw = text.substr(start + 2, end - start - 2);
    std::string_view action = Trim(raw);
    // The action is reported at the line of its opening braces, so this is taken before the line
    // feeds inside the braces are counted.
    int actionLine = line;
    line += static_cast<int>(std::count(raw.begin(), raw.end(), '\n'));
    pos = end + 2;

    std::string field;
    if (action.starts_with("/*")) {
      if (!action.ends_with("*/") || action.size() < 4) return fail("unclosed comment");
    } else if (action == "end") {
      // The root is the bottom entry and is never popped, so open.back() stays valid throughout.
      if (open.size() == 1) return fail("unexpected {{end}}");
      open.pop_back();
    } else if (action.starts_with("range ") || action.starts_with("range\t")) {
      // Cutting five characters leaves the blank after "range" in place; Trim removes it along
      // with any others.
      if (!FieldName(Trim(action.substr(5)), field)) {
        return fail(fmt::format("unsupported range over \"{}\"", Trim(action.substr(5))));
      }
      Node& parent = *open.back();
      parent.children.push_back(Node{Node::Kind::Range, field, actionLine, {}});
      // The pointer stays valid although children is a vector: while this range is open, new nodes
      // go into it or deeper, so the parent's vector cannot grow and move it before the matching
      // end.
      open.push_back(&parent.children.back());
    } else if (FieldName(action, field)) {
      open.back()->children.push_back(Node{Node::Kind::Field, field, actionLine, {}});
    } else {
      // Doubled braces are fmt's escape for one, so the action "if .X" is reported as "{{if .X}}".
      return fail(fmt::format("unsupported action \"{{{{{}}}}}\"", action));
    }
  }
  // Anything above the root is a range without its end; the message carries the line where the
  // text stops.
  if (open.size() > 1) return fail("unexpected EOF");
  return PageTemplate(std::move(name), std::move(root));
}

Result<std::string> PageTemplate::Execute(const LandingPageConfig& data) const {
  std::string out;
  Executor exec{name_, out};
  // On failure the text gathered so far is dropped, so a caller never gets half a page.
  if (auto r = exec.Run(*root_, Dot(&data)); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vantorel::app
