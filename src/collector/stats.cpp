#include "collector/stats.hpp"

#include <array>
#include <cassert>
#include <chrono>
#include <string>
#include <utility>

#include "collector/unix_conn.hpp"
#include "util/bytes.hpp"
#include "util/number.hpp"
#include "util/unicode.hpp"

namespace vantorel::collector {
namespace {

// The whole text must be one number, in every form the C library reads;
// unlike the command line this takes a signed or payload NaN, as it always
// has.
Result<double> ParseValue(std::string_view text) {
  auto v = util::ReadFloat(text);
  if (!v) return Fail(util::NumberFaultText(text, v.error()));
  return *v;
}

}  // namespace

namespace {

// The parts of a row split at ";" (six at most, the last taking the rest),
// the value still text; FinishStatLine checks them.
struct RowParts {
  std::array<std::string_view, 6> parts;
  size_t count = 0;
};

// The row without the white space around it. Nearly every row is plain
// text ended by one line feed, and for it that is all there is to trim.
[[gnu::always_inline]] inline std::string_view TrimRow(std::string_view line) {
  const size_t n = line.size();
  if (n >= 2 && line[n - 1] == '\n') {
    const auto first = static_cast<unsigned char>(line[0]);
    const auto last = static_cast<unsigned char>(line[n - 2]);
    if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return line.substr(0, n - 1);
  }
  return util::TrimSpaceText(line);
}

// One step of the plain split: the text from start up to the next ";"
// becomes the next part and start moves past that ";". False, with nothing
// changed, when no ";" is left. Inlined: it is the inner loop of every row.
[[gnu::always_inline]] inline bool SplitOffPart(std::string_view rest, size_t& start,
                                                RowParts& row) {
  const size_t semi = util::FindByte(rest, ';', start);
  if (semi == std::string_view::npos) return false;
  row.parts[row.count++] = rest.substr(start, semi - start);
  start = semi + 1;
  return true;
}

// The parts of a row split at every ";", as if no field were quoted.
RowParts SplitPlain(std::string_view rest) {
  RowParts row;
  size_t start = 0;
  while (row.count < 5 && SplitOffPart(rest, start, row)) {
  }
  row.parts[row.count++] = rest.substr(start);
  return row;
}

// The closing quote of the quoted field opening at text[open]: a backslash
// and the byte after it go together, so neither can close it. npos when the
// row ends first.
size_t ClosingQuote(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The inside of a quoted field with its quoting removed: only \" becomes ";
// every other backslash pair is syslog-ng's escaping of the name itself and
// stays as it stands, as it does in an unquoted field. Without a \" the
// field is a view into the row; with one its text goes to scratch, which
// the caller has sized for the whole row so earlier views stay valid.
std::string_view Unquote(std::string_view inside, std::string& scratch) {
  size_t esc = inside.find("\\\"");
  if (esc == std::string_view::npos) return inside;
  // Unquoting never lengthens a field, so the room reserved for the row
  // holds it: growing scratch here would move the fields already in it.
  assert(scratch.capacity() - scratch.size() >= inside.size());
  const size_t from = scratch.size();
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '\\' && i + 1 < inside.size()) {
      if (inside[i + 1] != '"') scratch += '\\';
      scratch += inside[++i];
    } else {
      scratch += inside[i];
    }
  }
  return std::string_view(scratch).substr(from);
}

// The parts of a row in which some field opens with a double quote:
// syslog-ng quotes a name holding ";" or a double quote. A quoted field
// runs to its closing quote, which must end the row or be followed by ";";
// when the quoting is broken the row is split as if nothing were quoted.
RowParts SplitQuoted(std::string_view rest, std::string& scratch) {
  scratch.clear();
  scratch.reserve(rest.size());
  RowParts row;
  size_t start = 0;
  while (row.count < 5) {
    if (start < rest.size() && rest[start] == '"') {
      const size_t close = ClosingQuote(rest, start);
      if (close == std::string_view::npos) return SplitPlain(rest);
      const std::string_view field = Unquote(rest.substr(start + 1, close - start - 1), scratch);
      if (close + 1 == rest.size()) {
        row.parts[row.count++] = field;
        return row;
      }
      if (rest[close + 1] != ';') return SplitPlain(rest);
      row.parts[row.count++] = field;
      start = close + 2;
      continue;
    }
    if (!SplitOffPart(rest, start, row)) break;
  }
  // The last part takes the rest of the row; quoted, its closing quote must
  // end the row (a quoted value followed by ";" is a seventh field and the
  // part is kept as it stands, failing as a number like any other).
  std::string_view last = rest.substr(start);
  if (row.count == 5 && last.starts_with('"')) {
    const size_t close = ClosingQuote(last, 0);
    if (close == std::string_view::npos) return SplitPlain(rest);
    if (close + 1 == last.size()) {
      last = Unquote(last.substr(1, close - 1), scratch);
    } else if (last[close + 1] != ';') {
      return SplitPlain(rest);
    }
  }
  row.parts[row.count++] = last;
  return row;
}

// Splits the trimmed row. A field can only be quoted where it begins, so
// one look at each field's first byte keeps rows without quotes on the
// plain split.
RowParts SplitStatLine(std::string_view line, std::string& scratch) {
  const std::string_view rest = TrimRow(line);
  RowParts row;
  size_t start = 0;
  while (row.count < 5) {
    if (start < rest.size() && rest[start] == '"') return SplitQuoted(rest, scratch);
    if (!SplitOffPart(rest, start, row)) break;
  }
  if (row.count == 5 && start < rest.size() && rest[start] == '"') {
    return SplitQuoted(rest, scratch);
  }
  row.parts[row.count++] = rest.substr(start);
  return row;
}

Result<StatView> FinishStatLine(const RowParts& row) {
  if (row.count < 6) return Fail("insufficient parts: " + std::to_string(row.count) + " < 6");
  const auto& parts = row.parts;
  if (parts[0].size() < 4) return Fail("invalid name: " + std::string(parts[0]));
  auto value = ParseValue(parts[5]);
  if (!value) return std::unexpected(value.error());
  return StatView{parts[0], parts[1], parts[2], parts[3], parts[4], *value};
}

// Byte comparison without a library call: asked about nearly every row of
// every listing, with texts of a few bytes.
bool SameText(const char* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether pick takes the row, judged from its ends: its first part (the
// object type) must start with the prefix and the part before the last
// (the metric) must be one of the metrics. Neither holds a ";", so the
// row need not be split to find its parts. A well-formed row has six
// parts and a number for its last, so there these are the object type and
// the metric. In any other row they may not be, but such a row is dropped
// whatever the answer. A quoted object type or metric could unquote to
// one the pick takes, so a row that may hold one (a quote first, or just
// before the last ";") can only be judged once split; a quote anywhere else
// changes neither end of a row that parses.
enum class Glance { Declined, Taken, SplitFirst };
Glance TakenAtAGlance(std::string_view line, const RowPick& pick) {
  const std::string_view row = TrimRow(line);
  if (!row.empty() && row[0] == '"') return Glance::SplitFirst;
  if (row.size() < pick.prefix.size() || !SameText(row.data(), pick.prefix)) {
    return Glance::Declined;
  }
  const size_t last = util::FindLastByte(row, ';', row.size());
  if (last == std::string_view::npos) return Glance::Declined;
  for (const std::string_view metric : pick.metrics) {
    if (last > metric.size() && row[last - metric.size() - 1] == ';' &&
        SameText(row.data() + last - metric.size(), metric)) {
      return Glance::Taken;
    }
  }
  return last > 0 && row[last - 1] == '"' ? Glance::SplitFirst : Glance::Declined;
}

}  // namespace

bool RowPick::Takes(std::string_view objectType, std::string_view metric) const {
  if (!objectType.starts_with(prefix)) return false;
  for (const std::string_view name : metrics) {
    if (metric == name) return true;
  }
  return false;
}

Result<StatView> parseStatLineView(std::string_view line, std::string& scratch) {
  return FinishStatLine(SplitStatLine(line, scratch));
}

Result<Stat> parseStatLine(std::string_view line) {
  std::string scratch;
  auto v = parseStatLineView(line, scratch);
  if (!v) return std::unexpected(v.error());
  return Stat{std::string(v->objectType), std::string(v->id),     std::string(v->instance),
              std::string(v->state),      std::string(v->metric), v->value};
}

SyslogNGCollector::SyslogNGCollector(std::shared_ptr<const BaseMetrics> base, std::string sockPath)
    : base_(std::move(base)), sockPath_(std::move(sockPath)) {}

Result<> SyslogNGCollector::collectStats(const RowVisitor& visit, const RowPick* pick) {
  // The lock is taken before the connection exists and released after
  // Query() has closed it on every way out.
  util::MutexLock lock(mutex_);
  return Query(visit, pick);
}

Result<> SyslogNGCollector::Query(const RowVisitor& visit, const RowPick* pick) {
  auto failed = [](std::string_view msg, const Error& cause) {
    return Fail(std::string(msg) + ": " + cause.message);
  };

  auto conn = UnixConn::Dial(sockPath_);
  if (!conn) return failed("Error connecting to syslog-ng", conn.error());

  if (auto r = conn->SetDeadline(UnixConn::Clock::now() + std::chrono::seconds(1)); !r) {
    return failed("Failed to set conn deadline", r.error());
  }
  if (auto r = conn->Write(kStatsRequest); !r) {
    return failed("Error writing to control socket", r.error());
  }

  LineReader reader(*conn);
  if (auto header = reader.ReadLine(); !header) {
    return failed("Error reading header from control socket", header.error());
  }

  // Holds the fields of a row whose quoting had to be undone; reused.
  std::string scratch;
  // One row, its line feed included. Nobody sees the rows a pick declines,
  // so most of them are not even split.
  auto row = [&](std::string_view line) {
    const Glance glance = pick ? TakenAtAGlance(line, *pick) : Glance::Taken;
    if (glance == Glance::Declined) return;
    auto stat = FinishStatLine(SplitStatLine(line, scratch));
    if (!stat) return;
    if (glance == Glance::SplitFirst && !pick->Takes(stat->objectType, stat->metric)) return;
    visit(*stat);
  };
  for (bool more = true; more;) {
    // Any read failure here (end of stream, deadline, reset) ends the
    // listing; the rows so far stand.
    auto block = reader.ReadLines();
    if (!block) break;
    util::ByteOffsets feeds(*block, '\n');
    for (size_t from = 0, nl; (nl = feeds.Next()) != util::ByteOffsets::kNpos; from = nl + 1) {
      const std::string_view line = block->substr(from, nl + 1 - from);
      if (line.front() == '.') {
        more = false;
        break;
      }
      if (visit) row(line);
    }
  }
  return {};
}

}  // namespace vantorel::collector
