// The text exposition format 0.0.4.
//
// Written in one pass straight into the output buffer, which is sized
// up front from a sample of the families' samples; only a short estimate
// costs a regrowth. Each sample is checked once against the room left, not
// each byte, and strings without bytes to escape are copied whole.
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "prom/encode.hpp"
#include "util/bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorel::prom {

namespace {

// Longest number form: "-1.7976931348623157e+308". PutValue never writes
// more: whole numbers take at most 22 ("-9.007199254740991e+15"), the
// special values 4, and to_chars is given exactly this much room.
constexpr size_t kMaxValueLen = 24;

constexpr std::string_view kHelp = "# HELP ";
constexpr std::string_view kType = "# TYPE ";

bool IsSpecial(char c, bool quote) { return c == '\\' || c == '\n' || (quote && c == '"'); }

// Whether an 8-byte word holds a byte that needs a backslash: backslash
// and line feed always, the double quote only inside label values.
// Inlined: it runs once per eight bytes of every label value.
[[gnu::always_inline]] inline bool HasSpecial(uint64_t w, bool quote) {
  return (util::MatchBytes(w, '\\') | util::MatchBytes(w, '\n') |
          (quote ? util::MatchBytes(w, '"') : 0)) != 0;
}

size_t CountEscapes(std::string_view s, bool quote) {
  size_t i = 0;
  while (i + 8 <= s.size() && !HasSpecial(util::LoadWord(s.data() + i), quote)) i += 8;
  size_t n = 0;
  for (; i < s.size(); ++i) n += IsSpecial(s[i], quote);
  return n;
}

char* Put(char* p, std::string_view s) { return util::CopyShort(p, s.data(), s.size()); }

// Copies n >= 8 bytes a word at a time, the last word overlapping the one
// before; true when none of them needs a backslash.
[[gnu::always_inline]] inline bool CopyPlainWords(char* p, const char* q, size_t n, bool quote) {
  bool plain = true;
  for (size_t i = 0; i + 8 < n && plain; i += 8) {
    const uint64_t w = util::LoadWord(q + i);
    plain = !HasSpecial(w, quote);
    util::StoreWord(p + i, w);
  }
  const uint64_t last = util::LoadWord(q + n - 8);
  plain = plain && !HasSpecial(last, quote);
  util::StoreWord(p + n - 8, last);
  return plain;
}

#if defined(__SSE2__)
// The same for n >= 16, sixteen bytes at a time: label values are mostly
// paths and names of a few dozen bytes.
[[gnu::always_inline]] inline bool CopyPlainBlocks(char* p, const char* q, size_t n, bool quote) {
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i feed = _mm_set1_epi8('\n');
  // Outside label values the quote needs no backslash: look for one of
  // the others twice instead.
  const __m128i third = _mm_set1_epi8(quote ? '"' : '\\');
  auto copy = [&](size_t i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, feed)),
                        _mm_cmpeq_epi8(v, third));
  };
  __m128i found = _mm_setzero_si128();
  for (size_t i = 0; i + 16 < n; i += 16) found = _mm_or_si128(found, copy(i));
  found = _mm_or_si128(found, copy(n - 16));
  return _mm_movemask_epi8(found) == 0;
}
#endif

// Copies and checks in one go; only a text that holds a byte to escape is
// gone over again, byte by byte.
char* PutEscaped(char* p, std::string_view s, bool quote) {
  const size_t n = s.size();
  const char* q = s.data();
  bool plain = true;
#if defined(__SSE2__)
  if (n >= 16) {
    plain = CopyPlainBlocks(p, q, n, quote);
  } else if (n >= 8) {
#else
  if (n >= 8) {
#endif
    plain = CopyPlainWords(p, q, n, quote);
  } else {
    for (size_t i = 0; i < n; ++i) {
      plain = plain && !IsSpecial(q[i], quote);
      p[i] = q[i];
    }
  }
  if (plain) return p + n;
  for (const char c : s) {
    if (IsSpecial(c, quote)) {
      *p++ = '\\';
      *p++ = c == '\n' ? 'n' : c;
    } else {
      *p++ = c;
    }
  }
  return p;
}

// A whole number below 2^53 in the same form as the general case: its
// shortest round-trip digits are its own digits without trailing zeros, in
// exponent form from 1e+06 on. syslog-ng's counters are all such numbers,
// and integer conversion is several times cheaper than the shortest
// floating-point search.
char* PutWhole(char* p, double v) {
  if (v < 0) *p++ = '-';
  char digits[20];
  const auto len = static_cast<size_t>(
      std::to_chars(digits, digits + 20, static_cast<uint64_t>(std::fabs(v))).ptr - digits);
  if (len <= 6) {
    std::memcpy(p, digits, len);
    return p + len;
  }
  size_t sig = len;
  while (digits[sig - 1] == '0') --sig;
  *p++ = digits[0];
  if (sig > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, sig - 1);
    p += sig - 1;
  }
  const size_t exp = len - 1;  // 6 to 15
  *p++ = 'e';
  *p++ = '+';
  *p++ = static_cast<char>('0' + exp / 10);
  *p++ = static_cast<char>('0' + exp % 10);
  return p;
}

char* PutValue(char* p, double v) {
  if (v == 0) {
    *p++ = '0';  // also for -0, which to_chars would sign
  } else if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) {
    p = PutWhole(p, v);
  } else if (std::isnan(v)) {
    p = Put(p, "NaN");
  } else if (std::isinf(v)) {
    p = Put(p, v > 0 ? "+Inf" : "-Inf");
  } else {
    const auto r = std::to_chars(p, p + kMaxValueLen, v, std::chars_format::general);
    assert(r.ec == std::errc());
    p = r.ptr;
  }
  return p;
}

size_t HeadSize(const Family& f) {
  return kHelp.size() + f.name.size() + 1 + f.help.size() + CountEscapes(f.help, false) + 1 +
         kType.size() + f.name.size() + 1 + TypeName(f.type).size() + 1;
}

// An upper bound of what EncodeText writes for one sample, which writes
// into room it checked against this bound only: name{l="v",...} value\n,
// with the value at its longest and, unless exact, every label byte
// escaped. Counted: the name; "}" after labels; the blank, the value and
// the line feed; per label "{" or ",", its name, "=", two quotes and the
// value with its backslashes. Anything EncodeText comes to write per
// sample must be counted here; it asserts that it stays within.
[[gnu::always_inline]] inline size_t SampleSize(const Family& f, const SampleRef& s, bool exact) {
  size_t n = f.name.size() + (s.labels.empty() ? 0 : 1) + 1 + kMaxValueLen + 1;
  for (const auto& l : s.labels) {
    n += 1 + l.name.size() + 3 + l.value.size();
    n += exact ? CountEscapes(l.value, true) : l.value.size();
  }
  return n;
}

// The size of the rest of the exposition from family fi, sample si on,
// judged from up to 256 samples of each family.
size_t Estimate(const std::vector<Family>& families, size_t fi, size_t si, bool headDone) {
  size_t total = 0;
  for (; fi < families.size(); ++fi, si = 0, headDone = false) {
    const auto& f = families[fi];
    if (f.samples.empty()) continue;
    if (!headDone) total += HeadSize(f);
    const size_t left = f.samples.size() - si;
    if (left == 0) continue;
    const size_t stride = left > 256 ? left / 256 : 1;
    size_t seen = 0, bytes = 0;
    for (size_t i = si; i < f.samples.size(); i += stride, ++seen) {
      bytes += SampleSize(f, f.samples[i], true);
    }
    total += (bytes * left + seen - 1) / seen;
  }
  return total;
}

// Grows to exactly the capacity asked for; std::string would double it.
void GrowTo(std::string& out, size_t capacity) {
  if (out.capacity() >= capacity) return;
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(out);
  out.swap(bigger);
}

}  // namespace

void AppendValue(std::string& out, double v) {
  char buf[kMaxValueLen];
  out.append(buf, PutValue(buf, v));
}

void EncodeText(const std::vector<Family>& families, std::string& out) {
  size_t fi = 0, si = 0;
  bool headDone = false;
  // A little room beyond the estimate: a regrowth copies all written so far.
  size_t est = Estimate(families, 0, 0, false);
  size_t want = out.size() + est + est / 32 + 256;
  while (true) {
    GrowTo(out, want);
    bool done = true;
    const size_t start = out.size();
    out.resize_and_overwrite(out.capacity(), [&](char* buf, size_t cap) {
      char* p = buf + start;
      char* const end = buf + cap;
      for (; fi < families.size(); ++fi, si = 0, headDone = false) {
        const auto& f = families[fi];
        if (f.samples.empty()) continue;
        if (!headDone) {
          if (static_cast<size_t>(end - p) < HeadSize(f)) {
            done = false;
            return static_cast<size_t>(p - buf);
          }
          [[maybe_unused]] const char* const headStart = p;
          p = Put(p, kHelp);
          p = Put(p, f.name);
          *p++ = ' ';
          p = PutEscaped(p, f.help, false);
          *p++ = '\n';
          p = Put(p, kType);
          p = Put(p, f.name);
          *p++ = ' ';
          p = Put(p, TypeName(f.type));
          *p++ = '\n';
          assert(static_cast<size_t>(p - headStart) <= HeadSize(f));
          headDone = true;
        }
        for (; si < f.samples.size(); ++si) {
          const auto& s = f.samples[si];
          const auto room = static_cast<size_t>(end - p);
          if (room < SampleSize(f, s, false) && room < SampleSize(f, s, true)) {
            done = false;
            return static_cast<size_t>(p - buf);
          }
          [[maybe_unused]] const char* const sampleStart = p;
          p = Put(p, f.name);
          if (!s.labels.empty()) {
            char sep = '{';
            for (const auto& l : s.labels) {
              *p++ = sep;
              p = Put(p, l.name);
              *p++ = '=';
              *p++ = '"';
              p = PutEscaped(p, l.value, true);
              *p++ = '"';
              sep = ',';
            }
            *p++ = '}';
          }
          *p++ = ' ';
          [[maybe_unused]] const char* const valueStart = p;
          p = PutValue(p, s.value);
          [[maybe_unused]] const auto valueLen = static_cast<size_t>(p - valueStart);
          *p++ = '\n';
          // Within the exact bound, the smaller of the two, is within both.
          // The value is checked apart, so that its slack (a short number
          // against kMaxValueLen) cannot hide a byte the bound leaves out.
          assert(valueLen <= kMaxValueLen);
          assert(static_cast<size_t>(p - sampleStart) - valueLen <=
                 SampleSize(f, s, true) - kMaxValueLen);
        }
      }
      return static_cast<size_t>(p - buf);
    });
    if (done) return;
    est = Estimate(families, fi, si, headDone);
    want = out.size() + est + est / 8 + 4096;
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
