// The first YAML document of a configuration file, reduced to what the
// record decoders can look at: the root, the pairs of the root mapping, the
// pairs of mappings one level below it, and anchored nodes (an alias may
// bring them up to those places). Deeper content and the items of
// sequences are parsed but not kept, so memory follows the keys that
// matter, not the size of the file. An alias is an index of the node it
// names, never a copy, so an alias bomb costs one index per alias.
//
// A strict read (for files decoded strictly, where unknown and repeated
// keys are errors) keeps every key of the mappings it keeps, one level more
// and the items of sequences, still within a fixed depth.
//
// Also here: how the decoders read a kept node as a text, an integer, a
// duration or a boolean, and the go-yaml-style mismatch lines they collect.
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

#include "config/scalar.hpp"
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
  // Sequences read strictly: the item node indexes in file order.
  std::vector<int32_t> items;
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

// What a strict read keeps. Every key of a kept mapping is kept; its value
// only when the key is one of `keys`, or below one of `openKeys` (whose
// mappings have free keys, such as user names), or when it is anchored.
// `depth` levels of pairs and items are kept below the root (and below an
// anchored node); the value of a merge key ("<<") counts as its mapping's
// own level.
struct StrictShape {
  std::span<const std::string_view> keys;
  std::span<const std::string_view> openKeys;
  int depth = 3;
};

Result<std::optional<Document>> ParseFirstDocumentStrict(std::string_view text,
                                                         const StrictShape& shape);

// What a scalar node holds as the decoders read it. Quoted scalars and
// unknown tags are text; the standard scalar tags force their kind when the
// text allows it.
Scalar Resolve(const Node& n);

// A mismatch line: "line 4: cannot unmarshal !!str `TLS_AES...` into
// []web.Cipher". `resolved` is what a scalar node was read as.
std::string MismatchLine(const Node& n, ScalarKind resolved, std::string_view into);

// The node as a field of each kind; a mismatch adds its line to `errors`
// and leaves `out` alone. Null gives the empty or zero value.
// Integers take ints, and floats truncated toward zero; durations also take
// duration texts ("1m30s") and count a bare number as nanoseconds.
void ReadText(const Node& n, std::string& out, std::vector<std::string>& errors);
void ReadInteger(const Node& n, int64_t& out, bool duration, std::vector<std::string>& errors);
void ReadBool(const Node& n, bool& out, std::vector<std::string>& errors);

// The failure that lists the collected mismatch lines under
// "yaml: unmarshal errors:"; success when there are none.
Result<void> UnmarshalErrors(const std::vector<std::string>& errors);

}  // namespace vantorel::config::yaml
