// The protobuf text format's quoted strings and doubles, in the two
// dialects the program writes. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::prom {

enum class ProtoDialect {
  // libprotobuf's printer keeping UTF-8 readable (the exposition's text
  // forms): bytes from 0x80 on as they are, the apostrophe escaped too;
  // doubles as "%.15g", or "%.17g" where 15 digits do not read back.
  Libprotobuf,
  // Go's (the registry's error texts): only printable ASCII as it is;
  // doubles in their shortest round-trip form.
  Go,
};

// Both: newline, carriage return, tab, double quote and backslash escaped
// by letter; any other byte not kept as it is written as three octal
// digits.
void AppendProtoQuoted(std::string& out, std::string_view s, ProtoDialect dialect);

// Both: "nan", "inf" and "-inf" for the special values.
void AppendProtoDouble(std::string& out, double v, ProtoDialect dialect);

}  // namespace vantorel::prom
