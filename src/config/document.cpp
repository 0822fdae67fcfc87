// One concern: the bounded reader of a YAML file's first document, on
// yaml-cpp's event parser, in its plain form (the configuration file) and its
// strict form (the web configuration file), plus the node readings both
// decoders share (scalar resolution and go-yaml's mismatch lines).
#include "config/document.hpp"

#include <algorithm>
#include <exception>
#include <istream>
#include <streambuf>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "util/duration.hpp"
#include "util/utf8.hpp"

namespace vantorel::config::yaml {

namespace {

struct TooDeep {
  int line;
};

int LineAt(std::string_view text, size_t offset) {
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// A file that starts with a UTF-16 byte-order mark is converted to UTF-8,
// the mark dropped, so the checks and the parser see one encoding.
Result<void> Utf16ToUtf8(std::string_view text, std::string& out) {
  const bool little = static_cast<unsigned char>(text[0]) == 0xFF;
  auto unit = [&](size_t i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    return little ? static_cast<uint32_t>(a | (b << 8)) : static_cast<uint32_t>((a << 8) | b);
  };
  out.reserve(text.size());
  int line = 1;
  for (size_t i = 2; i < text.size(); i += 2) {
    auto bad = [&] { return Fail(fmt::format("yaml: line {}: invalid UTF-16 text", line)); };
    if (i + 1 >= text.size()) return bad();
    uint32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return bad();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 3 >= text.size()) return bad();
      const uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return bad();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (cp == '\n') ++line;
    util::AppendRune(out, static_cast<int>(cp));
  }
  return {};
}

bool AllowedChar(int cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string DepthError(int line) {
  return fmt::format("yaml: line {}: exceeded max depth of {}", line, kMaxDepth);
}

// YAML text is printable Unicode. Rejecting the rest up front also keeps
// bytes the parser treats specially (it reads 0x04 as end of input) away
// from it. Deep flow nesting is refused here too: the parser scans a whole
// run of open brackets before it reports anything, which costs seconds on
// a large file. Brackets inside quotes and comments are counted as well;
// no real configuration has hundreds of them open.
Result<void> CheckText(std::string_view text) {
  int brackets = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++brackets > kMaxDepth) return Fail(DepthError(LineAt(text, i)));
    } else if ((c == ']' || c == '}') && brackets > 0) {
      --brackets;
    }
    size_t len = 1;
    const int cp = util::DecodeRune(text, i, len);
    if (cp < 0) return Fail(fmt::format("yaml: line {}: invalid UTF-8 text", LineAt(text, i)));
    if (!AllowedChar(cp)) {
      return Fail(
          fmt::format("yaml: line {}: control characters are not allowed", LineAt(text, i)));
    }
    i += len;
  }
  return {};
}

// Lets the parser read the text in place instead of from a copy.
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// Builds the reduced document from the parser's events. Each node gets a
// budget: how many levels below it are kept. The root keeps two (its pairs
// and the pairs of mappings in its values); an anchored node keeps at least
// one, since an alias may use it as a sub-record; sequences keep nothing.
// A strict read keeps `depth` levels below the root and below anchored
// nodes, every key of a kept mapping and the items of kept sequences; a
// merge key's value keeps one level more than its mapping's other values,
// since its pairs are read as that mapping's own.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::span<const std::string_view> keys) : keys_(keys) {}
  explicit Builder(const StrictShape& shape)
      : keys_(shape.keys), openKeys_(shape.openKeys), strict_(true), rootBudget_(shape.depth) {}

  // Offset of the document's last scalar when it was not plain, else -1.
  int LastNonPlain() const { return lastNonPlain_; }

  Document TakeDocument() {
    if (doc_.root < 0) doc_.root = NewNode(YAML::Mark{}, NodeKind::Null, "", "");
    return std::move(doc_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Leaf(mark, NodeKind::Null, "", anchor, "");
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    lastNonPlain_ = tag == "?" ? -1 : mark.pos;
    Leaf(mark, NodeKind::Scalar, tag, anchor, value);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    lastNonPlain_ = -1;
    const auto it = anchors_.find(anchor);
    Place(it == anchors_.end() ? -1 : it->second);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, NodeKind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, NodeKind::Mapping, tag, anchor);
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  struct Frame {
    int32_t node;  // -1 when not kept
    int budget;
    bool mapping;
    bool open = false;  // strict: every value is kept
    bool atKey = true;
    int32_t key = -1;         // kept key waiting for its value
    bool dropValue = false;   // the pending value is not kept
    bool mergeValue = false;  // the pending value is a merge key's
  };

  bool Wanted(std::string_view key) const {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }

  bool IsOpenKey(std::string_view key) const {
    return std::find(openKeys_.begin(), openKeys_.end(), key) != openKeys_.end();
  }

  bool KeepsPairs(const Frame& f) const { return f.mapping && f.node >= 0 && f.budget >= 1; }
  bool KeepsItems(const Frame& f) const {
    return strict_ && !f.mapping && f.node >= 0 && f.budget >= 1;
  }

  bool AtKeptKey() const {
    return !stack_.empty() && KeepsPairs(stack_.back()) && stack_.back().atKey;
  }

  int ChildBudget(YAML::anchor_t anchor) const {
    int b = -1;
    if (stack_.empty()) {
      b = rootBudget_;
    } else if (const Frame& f = stack_.back(); KeepsPairs(f)) {
      // A collection used as a key is only ever reported, never entered.
      if (f.atKey) {
        b = 0;
      } else if (!f.dropValue) {
        b = f.mergeValue ? f.budget + 1 : f.budget - 1;
      }
    } else if (KeepsItems(f)) {
      b = f.budget - 1;
    }
    if (anchor != YAML::NullAnchor) b = std::max(b, strict_ ? rootBudget_ : 1);
    return b;
  }

  // Whether a collection opened now keeps every value (strict reads only).
  bool ChildOpen(YAML::anchor_t anchor) const {
    if (!strict_) return false;
    if (anchor != YAML::NullAnchor) return true;  // its use is not known yet
    if (stack_.empty()) return false;
    const Frame& f = stack_.back();
    if (f.open) return true;
    return f.mapping && !f.atKey && f.key >= 0 && IsOpenKey(doc_.At(f.key).value);
  }

  int32_t NewNode(const YAML::Mark& mark, NodeKind kind, const std::string& tag,
                  const std::string& value) {
    Node n;
    n.kind = kind;
    n.line = mark.line + 1;
    n.tag = tag;
    n.value = value;
    doc_.nodes.push_back(std::move(n));
    return static_cast<int32_t>(doc_.nodes.size() - 1);
  }

  // Hooks a finished or opened node (or -1) into its parent.
  void Place(int32_t idx) {
    if (stack_.empty()) {
      doc_.root = idx;
      return;
    }
    Frame& f = stack_.back();
    if (!f.mapping) {
      if (KeepsItems(f) && idx >= 0) doc_.nodes[static_cast<size_t>(f.node)].items.push_back(idx);
      return;
    }
    if (f.atKey) {
      f.atKey = false;
      f.key = -1;
      f.dropValue = true;
      f.mergeValue = false;
      if (!KeepsPairs(f) || idx < 0) return;
      const Node& k = doc_.At(idx);
      const std::string_view text = k.kind == NodeKind::Scalar ? std::string_view(k.value) : "";
      const bool collection = k.kind == NodeKind::Sequence || k.kind == NodeKind::Mapping;
      const bool wanted = !collection && (Wanted(text) || (strict_ && f.open));
      // A collection key is reported by the decoders and its value never
      // read; a strict read reports unknown keys too.
      if (collection || wanted || strict_) f.key = idx;
      if (wanted) {
        f.dropValue = false;
        f.mergeValue = strict_ && text == "<<";
      }
      return;
    }
    f.atKey = true;
    if (KeepsPairs(f) && f.key >= 0) {
      doc_.nodes[static_cast<size_t>(f.node)].pairs.emplace_back(f.key, f.dropValue ? -1 : idx);
    }
  }

  void Leaf(const YAML::Mark& mark, NodeKind kind, const std::string& tag, YAML::anchor_t anchor,
            const std::string& value) {
    int32_t idx = -1;
    if (ChildBudget(anchor) >= 0) {
      const bool unwantedKey = !strict_ && anchor == YAML::NullAnchor && AtKeptKey() &&
                               !Wanted(kind == NodeKind::Scalar ? std::string_view(value) : "");
      if (!unwantedKey) idx = NewNode(mark, kind, tag, value);
    }
    if (anchor != YAML::NullAnchor) anchors_[anchor] = idx;
    Place(idx);
  }

  void Open(const YAML::Mark& mark, NodeKind kind, const std::string& tag, YAML::anchor_t anchor) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) throw TooDeep{mark.line + 1};
    lastNonPlain_ = -1;
    const int budget = ChildBudget(anchor);
    const bool open = ChildOpen(anchor);
    int32_t idx = -1;
    if (budget >= 0) idx = NewNode(mark, kind, tag, "");
    if (anchor != YAML::NullAnchor) anchors_[anchor] = idx;
    Place(idx);
    stack_.push_back(Frame{idx, budget, kind == NodeKind::Mapping, open});
  }

  std::span<const std::string_view> keys_;
  std::span<const std::string_view> openKeys_;
  bool strict_ = false;
  int rootBudget_ = 2;
  Document doc_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, int32_t> anchors_;
  int lastNonPlain_ = -1;
};

// The parser takes a quoted scalar that is never closed as running to the
// end of the input. Such a scalar can only be the last one, so checking
// that one finds the fault. `pos` is where its properties or quote start.
Result<void> CheckLastQuoteClosed(std::string_view text, int pos) {
  size_t i = static_cast<size_t>(pos);
  const size_t start = i;
  // Skip tags, anchors, blanks and comments before the quote.
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '!' || c == '&') {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
             text[i] != '\r') {
        ++i;
      }
    } else {
      break;
    }
  }
  if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return {};
  const char quote = text[i];
  for (++i; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is a quote inside single quotes
      } else {
        return {};
      }
    }
  }
  return Fail(fmt::format("yaml: line {}: found unexpected end of stream in a quoted scalar",
                          LineAt(text, start)));
}

std::string SyntaxError(const YAML::Mark& mark, const std::string& msg) {
  if (mark.line < 0) return "yaml: " + msg;
  return fmt::format("yaml: line {}: {}", mark.line + 1, msg);
}

}  // namespace

namespace {

Result<std::optional<Document>> Parse(std::string_view text, Builder& builder) {
  std::string converted;
  if (text.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    const auto b1 = static_cast<unsigned char>(text[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      if (auto r = Utf16ToUtf8(text, converted); !r) return std::unexpected(r.error());
      text = converted;
    }
  }
  if (auto r = CheckText(text); !r) return std::unexpected(r.error());
  // Marks count from after a byte-order mark; without it they are offsets.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  try {
    ViewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return std::optional<Document>{};
    if (builder.LastNonPlain() >= 0) {
      if (auto r = CheckLastQuoteClosed(text, builder.LastNonPlain()); !r) {
        return std::unexpected(r.error());
      }
    }
    return std::optional<Document>(builder.TakeDocument());
  } catch (const TooDeep& e) {
    return Fail(DepthError(e.line));
  } catch (const YAML::DeepRecursion& e) {
    return Fail(DepthError(std::max(1, e.mark.line + 1)));
  } catch (const YAML::Exception& e) {
    return Fail(SyntaxError(e.mark, e.msg));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  } catch (...) {
    return Fail("yaml: unknown parser failure");
  }
}

// The tag a mismatch line shows: an explicit tag as written (short form),
// else what the node is.
std::string TagOf(const Node& n, ScalarKind resolved) {
  if (!n.tag.empty() && n.tag != "?" && n.tag != "!") return ShortTag(n.tag);
  switch (n.kind) {
    case NodeKind::Sequence:
      return "!!seq";
    case NodeKind::Mapping:
      return "!!map";
    default:
      return std::string(KindTag(resolved));
  }
}

}  // namespace

Result<std::optional<Document>> ParseFirstDocument(std::string_view text,
                                                   std::span<const std::string_view> keys) {
  Builder builder(keys);
  return Parse(text, builder);
}

Result<std::optional<Document>> ParseFirstDocumentStrict(std::string_view text,
                                                         const StrictShape& shape) {
  Builder builder(shape);
  return Parse(text, builder);
}

Scalar Resolve(const Node& n) {
  Scalar r;
  if (n.kind == NodeKind::Null) {
    r.kind = ScalarKind::Null;
    return r;
  }
  if (n.tag == "?") return ResolvePlain(n.value);
  const std::string tag = ShortTag(n.tag);
  if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float") {
    Scalar p = ResolvePlain(n.value);
    if (tag == "!!float" && p.kind == ScalarKind::Int) {
      p.kind = ScalarKind::Float;
      p.f = static_cast<double>(p.i);
    } else if (tag == "!!float" && p.kind == ScalarKind::Uint) {
      p.kind = ScalarKind::Float;
      p.f = static_cast<double>(p.u);
    }
    if (KindTag(p.kind) == tag) return p;
  }
  return r;  // text
}

std::string MismatchLine(const Node& n, ScalarKind resolved, std::string_view into) {
  std::string value;
  if (n.kind == NodeKind::Scalar || n.kind == NodeKind::Null) {
    // Values of 11 bytes or more show only their first 7.
    value = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
  }
  return fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, TagOf(n, resolved), value,
                     into);
}

void ReadText(const Node& n, std::string& out, std::vector<std::string>& errors) {
  switch (n.kind) {
    case NodeKind::Null:
      out.clear();
      return;
    case NodeKind::Scalar:
      out = n.value;
      return;
    default:
      errors.push_back(MismatchLine(n, ScalarKind::Str, "string"));
  }
}

void ReadInteger(const Node& n, int64_t& out, bool duration, std::vector<std::string>& errors) {
  const std::string_view into = duration ? "time.Duration" : "int";
  if (n.kind == NodeKind::Null) {
    out = 0;
    return;
  }
  if (n.kind != NodeKind::Scalar) {
    errors.push_back(MismatchLine(n, ScalarKind::Str, into));
    return;
  }
  const Scalar r = Resolve(n);
  switch (r.kind) {
    case ScalarKind::Null:
      out = 0;
      return;
    case ScalarKind::Int:
      out = r.i;
      return;
    case ScalarKind::Uint:
      break;  // above the signed range
    case ScalarKind::Float:
      // Truncated toward zero; values outside the range (and NaN, ±Inf)
      // do not fit and are mismatches rather than a wrapped number.
      if (r.f >= -0x1p63 && r.f < 0x1p63) {
        out = static_cast<int64_t>(r.f);
        return;
      }
      break;
    case ScalarKind::Str:
      if (duration) {
        if (auto d = util::ParseDuration(n.value)) {
          out = *d;
          return;
        }
      }
      break;
    case ScalarKind::Bool:
      break;
  }
  errors.push_back(MismatchLine(n, r.kind, into));
}

void ReadBool(const Node& n, bool& out, std::vector<std::string>& errors) {
  if (n.kind == NodeKind::Null) {
    out = false;
    return;
  }
  const Scalar r = n.kind == NodeKind::Scalar ? Resolve(n) : Scalar{};
  if (n.kind == NodeKind::Scalar && (r.kind == ScalarKind::Bool || r.kind == ScalarKind::Null)) {
    out = r.b;
    return;
  }
  errors.push_back(MismatchLine(n, r.kind, "bool"));
}

Result<void> UnmarshalErrors(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : errors) {
    msg += "\n  ";
    msg += e;
  }
  return Fail(std::move(msg));
}

}  // namespace vantorel::config::yaml
