// The text exposition format 0.0.4.
#include <charconv>
#include <cmath>

#include "prom/encode.hpp"

namespace vantorel::prom {

namespace {

// Appends s with the escapes of the text format: backslash and line feed
// always, the double quote only inside label values.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* esc = nullptr;
    if (c == '\\') {
      esc = "\\\\";
    } else if (c == '\n') {
      esc = "\\n";
    } else if (c == '"' && quote) {
      esc = "\\\"";
    } else {
      continue;
    }
    out.append(s.data() + start, i - start);
    out.append(esc, 2);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

void AppendValue(std::string& out, double v) {
  if (v == 0) {
    out += '0';  // also for -0, which to_chars would sign
  } else if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
    out.append(buf, r.ptr);
  }
}

void EncodeText(const std::vector<Family>& families, std::string& out) {
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const auto& s : f.samples) {
      out += f.name;
      if (!s.labels.empty()) {
        char sep = '{';
        for (const auto& l : s.labels) {
          out += sep;
          out += l.name;
          out += "=\"";
          AppendEscaped(out, l.value, true);
          out += '"';
          sep = ',';
        }
        out += '}';
      }
      out += ' ';
      AppendValue(out, s.value);
      out += '\n';
    }
  }
}

std::string_view MediaType(Format format) {
  switch (format) {
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::ProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::Text:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

void Encode(Format format, const std::vector<Family>& families, std::string& out) {
  if (format == Format::Text) {
    EncodeText(families, out);
  } else {
    EncodeProto(format, families, out);
  }
}

}  // namespace vantorel::prom
