// The text exposition format 0.0.4.
//
// Written in two passes: the first bounds the output size (exactly, apart
// from the numbers, which get room for their longest form), the second
// writes straight into the buffer. One allocation per encoding, and no
// capacity check or escape test per byte when nothing needs escaping.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "prom/encode.hpp"

namespace vantorel::prom {

namespace {

// Longest number form: "-1.7976931348623157e+308".
constexpr size_t kMaxValueLen = 24;

// Counts the bytes that need a backslash: backslash and line feed always,
// the double quote only inside label values. Eight bytes at a time.
size_t CountEscapes(std::string_view s, bool quote) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasByte = [](uint64_t w, unsigned char c) {
    const uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (hasByte(w, '\\') | hasByte(w, '\n') | (quote ? hasByte(w, '"') : 0)) break;
  }
  size_t n = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    n += c == '\\' || c == '\n' || (quote && c == '"');
  }
  return n;
}

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* PutEscaped(char* p, std::string_view s, bool quote, bool mayNeed) {
  if (!mayNeed || CountEscapes(s, quote) == 0) return Put(p, s);
  for (const char c : s) {
    if (c == '\\' || c == '\n' || (quote && c == '"')) {
      *p++ = '\\';
      *p++ = c == '\n' ? 'n' : c;
    } else {
      *p++ = c;
    }
  }
  return p;
}

char* PutValue(char* p, double v) {
  if (v == 0) {
    *p++ = '0';  // also for -0, which to_chars would sign
  } else if (std::isnan(v)) {
    p = Put(p, "NaN");
  } else if (std::isinf(v)) {
    p = Put(p, v > 0 ? "+Inf" : "-Inf");
  } else {
    p = std::to_chars(p, p + kMaxValueLen, v, std::chars_format::general).ptr;
  }
  return p;
}

constexpr std::string_view kHelp = "# HELP ";
constexpr std::string_view kType = "# TYPE ";

}  // namespace

void AppendValue(std::string& out, double v) {
  char buf[kMaxValueLen];
  out.append(buf, PutValue(buf, v));
}

void EncodeText(const std::vector<Family>& families, std::string& out) {
  size_t bound = 0;
  size_t escapes = 0;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    escapes += CountEscapes(f.help, false);
    bound += kHelp.size() + kType.size() + 2 * f.name.size() + f.help.size() +
             TypeName(f.type).size() + 4;
    for (const auto& s : f.samples) {
      bound += f.name.size() + 3 + kMaxValueLen;  // "{" + "}" or nothing, " ", "\n"
      for (const auto& l : s.labels) {
        escapes += CountEscapes(l.value, true);
        bound += l.name.size() + l.value.size() + 4;  // = " " and , or {
      }
    }
  }
  bound += escapes;
  const bool mayNeed = escapes != 0;

  const size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buf, size_t) {
    char* p = buf + start;
    for (const auto& f : families) {
      if (f.samples.empty()) continue;
      p = Put(p, kHelp);
      p = Put(p, f.name);
      *p++ = ' ';
      p = PutEscaped(p, f.help, false, mayNeed);
      *p++ = '\n';
      p = Put(p, kType);
      p = Put(p, f.name);
      *p++ = ' ';
      p = Put(p, TypeName(f.type));
      *p++ = '\n';
      for (const auto& s : f.samples) {
        p = Put(p, f.name);
        if (!s.labels.empty()) {
          char sep = '{';
          for (const auto& l : s.labels) {
            *p++ = sep;
            p = Put(p, l.name);
            *p++ = '=';
            *p++ = '"';
            p = PutEscaped(p, l.value, true, mayNeed);
            *p++ = '"';
            sep = ',';
          }
          *p++ = '}';
        }
        *p++ = ' ';
        p = PutValue(p, s.value);
        *p++ = '\n';
      }
    }
    return static_cast<size_t>(p - buf);
  });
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
