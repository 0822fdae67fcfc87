/*
 * Turns the option table into the texts a user sees: help rows, a roff page, shell scripts and
 * completion candidates. Small helpers at the top escape text for roff or the shell and work out
 * how a typed word uses the options; the generators below call them. Hidden options are left out
 * wherever the table is listed. The bash script carries no options and asks the program again at
 * each completion, while the zsh script has them written in when it is generated.
 */
#include "cli/usage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

namespace vantorel::cli {

namespace {

bool AnyShort() {
  for (const auto& o : Table()) {
    if (!o.hidden && o.shortName != 0) return true;
  }
  return false;
}

std::string Upper(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return upper;
}

std::string Placeholder(const OptionSpec& o) {
  // A default wins over the name, and an empty default shows as a pair of quotes to tell it from
  // having none. An option named timeout without a default shows as TIMEOUT.
  if (o.deflt.empty()) return o.emptyDefault ? std::string("\"\"") : Upper(o.name);
  return o.kind == Kind::Text ? util::Quote(o.deflt) : std::string(o.deflt);
}

// Roff text: backslashes and hyphens escaped, no line read as a request.
std::string Roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Roff reads a leading period or apostrophe as the start of a request; the zero-width \& in
  // front makes it plain text and prints nothing.
  if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
  return out;
}

// A word inside double quotes of a roff request line.
std::string RoffArg(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') {
      // A plain double quote would end the argument early, so the named glyph stands in for it.
      out += "\\(dq";
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c != '\n') {
      out += c;
    }
  }
  return out;
}

// The text inside single quotes of a shell word.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A shell function name made of the safe characters of the program name.
std::string FunctionName(std::string_view prog) {
  std::string out = "_";
  for (char c : prog) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// Accepts null so that the result of a failed lookup can be passed straight in.
bool TakesValue(const OptionSpec* o) { return o != nullptr && o->kind != Kind::Switch; }

// Whether the word, standing alone, leaves an option waiting for its value
// in the next word.
bool WantsValue(std::string_view word) {
  if (word.starts_with("--"))
    return word.find('=') == std::string_view::npos && TakesValue(FindLong(word.substr(2)));
  if (!word.starts_with('-') || word.size() < 2) return false;
  // Short options may share one word. The first one that takes a value claims the rest of the
  // word, so it waits for the next word only as the last letter: with v a switch and c taking a
  // value, "-vc" waits and "-cfoo" does not.
  for (size_t i = 1; i < word.size(); ++i) {
    const OptionSpec* o = FindShort(word.substr(i, 1));
    if (o == nullptr) return false;
    if (TakesValue(o)) return i + 1 == word.size();
  }
  return false;
}

// Marks the options a word gives, so completion does not offer them again.
void MarkUsed(std::string_view word, std::vector<const OptionSpec*>& used) {
  if (word.starts_with("--")) {
    std::string_view name = word.substr(2);
    name = name.substr(0, name.find('='));
    const OptionSpec* o = FindLong(name);
    // The exact name is tried first, so an option whose own name begins with "no-" is found as
    // itself. Only a switch can be negated this way.
    if (o == nullptr && name.starts_with("no-")) {
      o = FindLong(name.substr(3));
      if (o != nullptr && o->kind != Kind::Switch) o = nullptr;
    }
    if (o != nullptr) used.push_back(o);
    return;
  }
  if (!word.starts_with('-')) return;
  for (size_t i = 1; i < word.size(); ++i) {
    const OptionSpec* o = FindShort(word.substr(i, 1));
    if (o == nullptr) return;
    used.push_back(o);
    // The letters after this one are its value, not options.
    if (TakesValue(o)) return;
  }
}

}  // namespace

std::string FirstColumn(const OptionSpec& o) {
  // The four blanks are as wide as "-c, ", which lines up the long names. They are left out when
  // no visible option has a short form.
  std::string col = o.shortName != 0 ? fmt::format("-{}, --{}", o.shortName, o.name)
                                     : fmt::format("{}--{}", AnyShort() ? "    " : "", o.name);
  if (o.kind != Kind::Switch) {
    col += '=';
    col += Placeholder(o);
  }
  return col;
}

std::vector<std::string> WrapText(std::string_view text, int64_t width) {
  std::vector<std::string> lines;
  std::string line;
  int64_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    const std::string_view word = text.substr(start, i - start);
    const auto w = static_cast<int64_t>(util::RuneCount(word));
    // Widths count code points, and the 1 is the joining blank. At width 10, "hello big world"
    // breaks before "world": 5 + 1 + 3 = 9 fits, 9 + 1 + 5 = 15 does not. Requiring n > 0 avoids
    // an empty line before an overlong word.
    if (n > 0 && n + 1 + w > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no specified content, so it is cleared before reuse.
      line.clear();
      n = 0;
    }
    if (n > 0) {
      line += ' ';
      ++n;
    }
    line += word;
    n += w;
  }
  // Runs even when no word was found, so the result has at least one line; HelpText relies on that
  // to end each row with a line feed.
  lines.push_back(std::move(line));
  return lines;
}

std::string HelpText(std::string_view prog, int64_t width) {
  struct Row {
    std::string col;
    size_t len;
    std::string_view help;
  };
  std::vector<Row> rows;
  size_t w = 0;
  for (const auto& o : Table()) {
    if (o.hidden) continue;
    Row r{FirstColumn(o), 0, o.help};
    r.len = util::RuneCount(r.col);
    // A very long first column does not widen the others.
    if (r.len < 30 && r.len > w) w = r.len;
    rows.push_back(std::move(r));
  }
  // Two blanks before the column and two after. With w = 20 the help text starts at offset 24, and
  // a width of 80 leaves 56 for it.
  const std::string offset(2 + w + 2, ' ');
  // Any width at or below the columns already taken means one word a line.
  const int64_t textWidth = width < 0 ? 0 : width - static_cast<int64_t>(w) - 4;
  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", prog);
  for (const auto& r : rows) {
    out += "  ";
    out += r.col;
    // The sizes are unsigned: without this test a row longer than w would wrap to a huge padding.
    if (r.len < w) out.append(w - r.len, ' ');
    out += "  ";
    // A column this long was not counted in w, so its help starts on a line of its own, at the
    // common offset.
    if (r.len >= 30) out += "\n" + offset;
    const auto lines = WrapText(r.help, textWidth);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += offset;
      out += lines[i];
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

std::string ManPage(std::string_view prog) {
  std::string out = fmt::format(".TH \"{}\" \"1\" \"\" \"{} {}\" \"User Commands\"\n",
                                RoffArg(Upper(prog)), RoffArg(prog), VANTOREL_VERSION);
  // Paths read better unbroken and unjustified.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n";
  out += Roff(prog) + " \\- Prometheus exporter for syslog\\-ng statistics\n";
  out += ".SH SYNOPSIS\n";
  out += fmt::format("\\fB{}\\fR [\\fIflags\\fR]\n", Roff(prog));
  out += ".SH DESCRIPTION\n";
  out += fmt::format(
      "\\fB{}\\fR publishes the message counters of the sources and destinations of a running "
      "syslog\\-ng, read from its control socket on every scrape, for a Prometheus server to "
      "collect.\n",
      Roff(prog));
  out += ".SH OPTIONS\n";
  for (const auto& o : Table()) {
    if (o.hidden) continue;
    // .TP takes the next line as the tag and what follows as its indented body, so the option's
    // forms must stay on one line.
    out += ".TP\n";
    if (o.shortName != 0) out += fmt::format("\\fB\\-{}\\fR, ", Roff(std::string(1, o.shortName)));
    out += fmt::format("\\fB\\-\\-{}\\fR", Roff(o.name));
    if (o.kind != Kind::Switch) out += fmt::format("=\\fI{}\\fR", Roff(Placeholder(o)));
    out += '\n';
    out += Roff(o.help);
    out += '\n';
  }
  return out;
}

std::string BashCompletionScript(std::string_view prog) {
  const std::string fn = FunctionName(prog) + "_bash_complete";
  // Doubled braces come out as single ones. IFS is a line feed so that compgen takes one candidate
  // per line, and "-o default" brings in file names when there is none.
  return fmt::format(
      "# bash completion for {0}; load it with: source <({0} --completion-script-bash)\n"
      "{1}() {{\n"
      "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    local IFS=$'\\n'\n"
      "    local words\n"
      "    words=$(\"${{COMP_WORDS[0]}}\" --completion-bash "
      "\"${{COMP_WORDS[@]:1:COMP_CWORD}}\" 2>/dev/null)\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F {1} {2}\n",
      prog, fn, ShellQuote(prog));
}

std::string ZshCompletionScript(std::string_view prog) {
  const std::string fn = FunctionName(prog);
  std::string specs;
  for (const auto& o : Table()) {
    if (o.hidden) continue;
    std::string help;
    for (char c : o.help) {
      // Brackets delimit the description in an _arguments spec, so those within it need a
      // backslash.
      if (c == '[' || c == ']' || c == '\\') help += '\\';
      help += c;
    }
    std::string forms = "--" + std::string(o.name);
    // These forms become the exclusion list: once either is typed, zsh offers neither again.
    if (o.shortName != 0) forms = fmt::format("-{} {}", o.shortName, forms);
    std::string value;
    if (o.kind != Kind::Switch) {
      // A single blank as the action tells zsh that a value is expected but that it has no matches
      // to offer.
      value = fmt::format(":{}:{}", Upper(o.name), o.path ? "_files" : " ");
    }
    if (o.shortName != 0) {
      // After a short option "+" lets the value follow in the same word or the next; "=" below
      // does the same for the long form.
      specs +=
          " \\\n    " + ShellQuote(fmt::format("({})-{}{}[{}]{}", forms, o.shortName,
                                               o.kind != Kind::Switch ? "+" : "", help, value));
    }
    specs += " \\\n    " + ShellQuote(fmt::format("({})--{}{}[{}]{}", forms, o.name,
                                                  o.kind != Kind::Switch ? "=" : "", help, value));
  }
  // The file works in two ways: autoloaded, it must run the function at once; sourced, it only
  // registers it, loading compinit first if compdef is not there yet.
  return fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}; load it with: source <({0} --completion-script-zsh)\n"
      "{1}() {{\n"
      "  _arguments -s{2}\n"
      "}}\n"
      "if [[ ${{zsh_eval_context[-1]}} == loadautofunc ]]; then\n"
      "  {1} \"$@\"\n"
      "else\n"
      "  (( $+functions[compdef] )) || {{ autoload -Uz compinit && compinit }}\n"
      "  compdef {1} {3}\n"
      "fi\n",
      prog, fn, specs, ShellQuote(prog));
}

std::vector<std::string> Completions(std::span<const std::string> words) {
  const std::string_view cur = words.empty() ? std::string_view() : std::string_view(words.back());
  const auto before = words.empty() ? words : words.first(words.size() - 1);
  const std::string_view prev = before.empty() ? std::string_view() : before.back();

  // Values: "--opt=value" in one word, or split by the shell at "=", or
  // the word after an option that takes one.
  if (cur.starts_with("--") && cur.find('=') != std::string_view::npos) return {};
  // Bash may split "--opt=value" into three words, so the cursor can be on the "=" itself or, in
  // the next test, on the word after it.
  if (cur == "=" && WantsValue(prev)) return {};
  if (prev == "=" && before.size() >= 2 && WantsValue(before[before.size() - 2])) return {};
  if (WantsValue(prev) && !cur.starts_with('-')) return {};
  if (!cur.empty() && !cur.starts_with('-')) return {};

  std::vector<const OptionSpec*> used;
  for (const auto& w : before) MarkUsed(w, used);
  std::vector<std::string> out;
  for (const auto& o : Table()) {
    // Options are compared by address, which relies on FindLong and FindShort returning pointers
    // to the very entries Table() yields.
    if (o.hidden || std::find(used.begin(), used.end(), &o) != used.end()) continue;
    std::string name = "--" + std::string(o.name);
    if (name.starts_with(cur)) out.push_back(std::move(name));
    // Short forms appear only once a letter is typed; a lone "-" lists just the long names.
    if (o.shortName != 0 && cur.size() >= 2 && cur[1] != '-') {
      std::string shortName = fmt::format("-{}", o.shortName);
      if (shortName.starts_with(cur)) out.push_back(std::move(shortName));
    }
  }
  return out;
}

}  // namespace vantorel::cli
