/*
 * Turns one Entry into the finished text of a log line. FormatTextLine appends piece by piece, in
 * a plain or a coloured shape, while FormatFileLine fills the placeholders of a fixed template.
 * Both take their fields through SortedFields, which settles order and duplicates, and ValueText,
 * which gives a value its text; they differ in when they quote it. Times pass through ToLocal,
 * whose one-time zone set-up is the only state kept here.
 */
#include "log/format.hpp"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vantorel::log::detail {

namespace {

struct LocalTime {
  struct tm tm {};
  long nanos = 0;  // fraction of the second, 0..999999999
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // localtime_r need not read the zone settings itself, so tzset runs first, once; call_once makes
  // threads that arrive together wait for it.
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a second keeps frac in range: -1.5 s gives sec -1 and frac -500'000'000, which
  // become -2 and 500'000'000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  LocalTime lt;
  const time_t tt = static_cast<time_t>(sec);
  localtime_r(&tt, &lt.tm);
  lt.nanos = static_cast<long>(frac);
  return lt;
}

void AppendDateTime(std::string& out, const struct tm& tm, char sep) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ".5", ".123456789"; nothing for a whole second.
void AppendFraction(std::string& out, long nanos) {
  if (nanos == 0) return;
  // Padding to nine digits keeps the leading zeros: 50'000'000 becomes 050000000 and then .05, not
  // .5. The loop below stops in time because zero, which has no other digit, has already returned.
  std::string digits = fmt::format("{:09}", nanos);
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

void AppendOffset(std::string& out, long gmtoff, bool colon) {
  const char sign = gmtoff < 0 ? '-' : '+';
  // The sign is taken off first so that both parts print without one: -12600 seconds are 210
  // minutes, giving -03:30. Seconds beyond a whole minute are dropped.
  const long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}", sign, minutes / 60);
  if (colon) out += ':';
  fmt::format_to(std::back_inserter(out), "{:02}", minutes % 60);
}

struct LevelNames {
  std::string_view file, plain, terminal;
  int colour;
};

LevelNames NamesOf(Level level) {
  switch (level) {
    case Level::Error:
      return {"ERROR", "error", "ERRO", 31};
    case Level::Warning:
      return {"WARNING", "warning", "WARN", 33};
    case Level::Info:
      return {"INFO", "info", "INFO", 36};
    case Level::Debug:
      return {"DEBUG", "debug", "DEBU", 37};
  }
  // Level has a fixed underlying type, so a cast can yield a value outside the four cases; it
  // still gets a name.
  return {"UNKNOWN", "unknown", "UNKN", 37};
}

// Named fields in key order; a key given twice keeps its last value.
std::vector<const Field*> SortedFields(const Fields* fields) {
  // Points into the caller's vector, so the result must not outlive it or a change to it.
  std::vector<const Field*> out;
  if (fields == nullptr) return out;
  for (const Field& f : *fields) out.push_back(&f);
  // Stability keeps equal keys in the order given, which makes the last of a run the latest: b=1,
  // a=2, b=3 sorts to a=2, b=1, b=3, and the loop then skips b=1.
  std::stable_sort(out.begin(), out.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  std::vector<const Field*> unique;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->key == out[i]->key) continue;
    unique.push_back(out[i]);
  }
  return unique;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += util::Quote(value);
  } else {
    out += value;
  }
}

// The file line writes values bare, as its readers expect; one holding a
// control character (a line feed in a request path) is quoted instead, so
// it cannot break the line or forge one.
std::string FileValue(std::string value) {
  for (const char c : value) {
    // Without the cast, where char is signed, the bytes of non-ASCII UTF-8 text would be negative
    // and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return util::Quote(value);
  }
  return value;
}

// Replaces the first occurrence of what, if any.
void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  const size_t pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point t, bool withFraction) {
  const LocalTime lt = ToLocal(t);
  std::string out;
  AppendDateTime(out, lt.tm, 'T');
  if (withFraction) AppendFraction(out, lt.nanos);
  if (lt.tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, lt.tm.tm_gmtoff, true);
  }
  return out;
}

std::string ValueText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(const std::chrono::system_clock::time_point& t) const {
      const LocalTime lt = ToLocal(t);
      std::string out;
      AppendDateTime(out, lt.tm, ' ');
      AppendFraction(out, lt.nanos);
      out += ' ';
      AppendOffset(out, lt.tm.tm_gmtoff, false);
      out += ' ';
      out += lt.tm.tm_zone != nullptr ? lt.tm.tm_zone : "";
      return out;
    }
    std::string operator()(const vantorel::Error& e) const { return e.message; }
  };
  return std::visit(Visitor{}, v);
}

bool NeedsQuoting(std::string_view s) {
  for (const char c : s) {
    // Spaces, equals signs, quotes and the bytes of non-ASCII characters fall outside this set, so
    // a bare value cannot run into the next key.
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                      c == '+';
    if (!bare) return true;
  }
  return false;
}

std::string FormatTextLine(const Entry& e, bool withTime, bool colored, int64_t elapsedSeconds) {
  const LevelNames names = NamesOf(e.level);
  const std::vector<const Field*> fields = SortedFields(e.fields);
  std::string out;
  if (colored) {
    std::string_view msg = e.message;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", names.colour, names.terminal);
    if (withTime) fmt::format_to(std::back_inserter(out), "[{:04}]", elapsedSeconds);
    out += ' ';
    out += msg;
    // Pads the message to 44 characters, counted by RuneCount and not in bytes, so the fields line
    // up; a count of 10 gets 34 spaces, 44 or more gets none.
    for (size_t n = util::RuneCount(msg); n < 44; ++n) out += ' ';
    out += ' ';
    for (const Field* f : fields) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", names.colour, f->key);
      AppendValue(out, ValueText(f->value));
    }
  } else {
    const auto pair = [&out](std::string_view key, std::string_view value) {
      if (!out.empty()) out += ' ';
      out += key;
      out += '=';
      AppendValue(out, value);
    };
    if (withTime) pair("time", Rfc3339(e.time, false));
    pair("level", names.plain);
    if (!e.message.empty()) pair("msg", e.message);
    for (const Field* f : fields) pair(f->key, ValueText(f->value));
  }
  out += '\n';
  return out;
}

std::string FormatFileLine(const Entry& e) {
  // Each step replaces only the first occurrence in the text built so far,
  // so placeholders inside the message itself are left alone.
  std::string out = "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";
  ReplaceFirst(out, "%time%", Rfc3339(e.time, true));
  // The placeholders still open after this step stand left of the message in the template, so the
  // search meets them before any lookalike in the message.
  ReplaceFirst(out, "%message%", e.message);
  ReplaceFirst(out, "%levelname%", NamesOf(e.level).file);
  if (e.caller != nullptr) {
    ReplaceFirst(out, "%lineno%", fmt::format("{}", e.caller->line()));
    ReplaceFirst(out, "%filename%", e.caller->file_name());
  } else {
    ReplaceFirst(out, "[%filename%:%lineno%]", "");
  }
  // The fields go in with one replacement: a value holding "%extends%" must
  // not be taken for the place of the next field.
  std::string extends;
  if (e.fields != nullptr) {
    for (const Field* f : SortedFields(e.fields)) {
      if (std::holds_alternative<vantorel::Error>(f->value)) continue;
      // Each field brings its own trailing space and the template adds one more, so after a=1 and
      // b=2 two spaces stand before the message.
      extends += fmt::format("{}={} ", f->key, FileValue(ValueText(f->value)));
    }
  }
  ReplaceFirst(out, "%extends%", extends);
  return out;
}

}  // namespace vantorel::log::detail
