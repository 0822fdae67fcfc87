// The quoted strings of the protobuf text format, in the two dialects the
// program writes. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::prom {

enum class ProtoQuoting {
  // libprotobuf's printer keeping UTF-8 readable (the exposition's text
  // forms): bytes from 0x80 on as they are, the apostrophe escaped too.
  Utf8,
  // Go's (the registry's error texts): only printable ASCII as it is.
  Ascii,
};

// Both: newline, carriage return, tab, double quote and backslash escaped
// by letter; any other byte not kept as it is written as three octal
// digits.
void AppendProtoQuoted(std::string& out, std::string_view s, ProtoQuoting how);

}  // namespace vantorel::prom
