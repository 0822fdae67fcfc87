// What a YAML scalar means under YAML 1.1 rules: a plain scalar is read as
// null, boolean, integer, float or text by its form; a quoted one is text.
// Pure functions over text; any thread may call them; they never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::config::yaml {

enum class ScalarKind { Null, Bool, Int, Uint, Float, Str };

struct Scalar {
  ScalarKind kind = ScalarKind::Str;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // integers above the signed range
  double f = 0;
};

// Reads a plain (unquoted, untagged) scalar.
Scalar ResolvePlain(std::string_view text);

// "!!null", "!!bool", "!!int", "!!float" or "!!str".
std::string_view KindTag(ScalarKind kind);

// Integer text as the decoder reads it: optional sign, then decimal, or
// 0x / 0o / 0b / leading-0 octal. Fails (false) on bad digits or overflow.
bool ParseSignedInt(std::string_view text, int64_t& out);
bool ParseUnsignedInt(std::string_view text, uint64_t& out);

// The short form of a full tag: "tag:yaml.org,2002:str" gives "!!str";
// other tags are kept as written.
std::string ShortTag(std::string_view tag);

}  // namespace vantorel::config::yaml
