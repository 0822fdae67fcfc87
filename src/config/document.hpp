// The first YAML document of a configuration file, reduced to what the
// record decoders can look at: the root, the pairs of the root mapping, the
// pairs of mappings one level below it, and anchored nodes (an alias may
// bring them up to those places). Deeper content and the items of
// sequences are parsed but not kept, so memory follows the keys that
// matter, not the size of the file. An alias is an index of the node it
// names, never a copy, so an alias bomb costs one index per alias.
//
// Parsing runs on the calling thread and touches no shared state. It fails
// with the text of a syntax error ("yaml: line 3: ..."); no exception
// escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vantorel::config::yaml {

enum class NodeKind : uint8_t { Null, Scalar, Sequence, Mapping };

struct Node {
  NodeKind kind = NodeKind::Null;
  int line = 0;       // where the node starts, counted from 1
  std::string tag;    // "?" plain, "!" quoted or block, else the full tag
  std::string value;  // scalars only
  // Mappings whose content is kept: key and value node indexes in file
  // order. A value of -1 was dropped (the key is not one the decoders take
  // or is itself a collection).
  std::vector<std::pair<int32_t, int32_t>> pairs;
};

struct Document {
  std::vector<Node> nodes;
  int32_t root = -1;
  const Node& At(int32_t i) const { return nodes[static_cast<size_t>(i)]; }
};

// Deeper nesting than this is a syntax error: a configuration needs three
// levels, and the parser recurses once per level.
inline constexpr int kMaxDepth = 200;

// Largest file the loader reads; bigger inputs (or endless ones such as a
// character device) are refused before parsing. Real files are a few
// hundred bytes; the parser may need several hundred times a file's size
// in memory for long flow mappings, so the bound also bounds that.
inline constexpr size_t kMaxFileSize = size_t{256} << 10;

// Parses the first document of the text. Only mapping pairs whose key text
// is one of `keys` (or whose key is a collection) are kept. nullopt when the
// text holds no document at all (empty, blank lines, comments).
Result<std::optional<Document>> ParseFirstDocument(std::string_view text,
                                                   std::span<const std::string_view> keys);

}  // namespace vantorel::config::yaml
