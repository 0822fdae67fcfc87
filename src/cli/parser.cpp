// Tokenising, matching and value conversion of the command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/options.hpp"
#include "cli/table.hpp"
#include "cli/usage.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vantorel::cli {

namespace {

// The "@" files an argument came from, innermost first: expanding a file
// that is already being expanded would never end.
struct FileChain {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const FileChain> outer;
};
using ChainPtr = std::shared_ptr<const FileChain>;

struct RawArg {
  std::string text;
  ChainPtr chain;
  bool cluster = false;  // the rest of a switch cluster: short options only
};

enum class TokenType { Long, Short, Arg, Error, End };

struct Token {
  TokenType type = TokenType::End;
  std::string value;

  std::string Text() const {
    return type == TokenType::Long ? "--" + value : type == TokenType::Short ? "-" + value : value;
  }
};

constexpr size_t kMaxArgsLine = 64 * 1024;

struct ArgsFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> lines;
};

Result<ArgsFile> ReadArgsFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(fmt::format("failed to open arguments file {}: {}", util::Quote(name),
                            SysError("open", name, errno)));
  }
  ArgsFile file;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    file.dev = st.st_dev;
    file.ino = st.st_ino;
  }
  std::string data;
  char buf[8192];
  size_t lineLength = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      // A source without line ends (such as /dev/zero) must not grow
      // without bound; no real argument comes near this length.
      for (ssize_t k = 0; k < n; ++k) {
        lineLength = buf[k] == '\n' ? 0 : lineLength + 1;
        if (lineLength > kMaxArgsLine) {
          ::close(fd);
          return Fail(
              fmt::format("failed to read arguments from {}: line too long", util::Quote(name)));
        }
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Fail(fmt::format("failed to read arguments from {}: {}", util::Quote(name),
                            SysError("read", name, err)));
  }
  ::close(fd);
  // Lines end at "\n" (a "\r" before it belongs to the line ending); a last
  // line without one still counts, an empty remainder does not.
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = data.size();
    std::string line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with('#')) file.lines.push_back(std::move(line));
    pos = last ? end : end + 1;
  }
  return file;
}

class Tokenizer {
 public:
  explicit Tokenizer(const std::vector<std::string>& args) {
    for (const auto& a : args) args_.push_back(RawArg{a, nullptr});
  }

  Token Next() {
    if (!peeked_.empty()) {
      Token t = std::move(peeked_.back());
      peeked_.pop_back();
      return t;
    }
    return Scan();
  }

  const Token& Peek() {
    if (peeked_.empty()) peeked_.push_back(Scan());
    return peeked_.back();
  }

 private:
  Token Scan() {
    for (;;) {
      if (args_.empty()) return Token{TokenType::End, ""};
      RawArg arg = std::move(args_.front());
      args_.pop_front();
      const std::string& s = arg.text;
      if (argsOnly_) return Token{TokenType::Arg, s};
      if (!arg.cluster && s == "--") {
        argsOnly_ = true;
        continue;
      }
      if (!arg.cluster && s.starts_with("--")) {
        const size_t eq = s.find('=', 2);
        if (eq == std::string::npos) return Token{TokenType::Long, s.substr(2)};
        peeked_.push_back(Token{TokenType::Arg, s.substr(eq + 1)});
        return Token{TokenType::Long, s.substr(2, eq - 2)};
      }
      if (s.starts_with('-')) return ScanShort(arg);
      if (s.starts_with('@')) {
        if (s.size() == 1) {
          return Token{TokenType::Error, "expected @ file to expand arguments from"};
        }
        const std::string name = s.substr(1);
        auto file = ReadArgsFile(name);
        if (!file) return Token{TokenType::Error, file.error().message};
        for (const FileChain* c = arg.chain.get(); c != nullptr; c = c->outer.get()) {
          if (c->dev == file->dev && c->ino == file->ino) {
            return Token{TokenType::Error,
                         fmt::format("failed to read arguments from {}: arguments file includes "
                                     "itself",
                                     util::Quote(name))};
          }
        }
        auto chain = std::make_shared<const FileChain>(FileChain{file->dev, file->ino, arg.chain});
        for (auto it = file->lines.rbegin(); it != file->lines.rend(); ++it) {
          args_.push_front(RawArg{std::move(*it), chain});
        }
        continue;
      }
      return Token{TokenType::Arg, s};
    }
  }

  Token ScanShort(const RawArg& arg) {
    const std::string& s = arg.text;
    if (s.size() == 1) return Token{TokenType::Short, ""};
    size_t len = 1;
    const bool valid = util::DecodeRune(s, 1, len) >= 0;
    // An undecodable byte names the replacement character, as one option.
    std::string name = valid ? s.substr(1, len) : std::string("\xEF\xBF\xBD");
    std::string rest = s.substr(1 + len);
    const OptionSpec* opt = FindShort(name);
    if (opt != nullptr && opt->kind != Kind::Switch) {
      if (!rest.empty()) peeked_.push_back(Token{TokenType::Arg, std::move(rest)});
      return Token{TokenType::Short, std::move(name)};
    }
    if (!rest.empty()) args_.push_front(RawArg{"-" + rest, arg.chain, true});
    return Token{TokenType::Short, std::move(name)};
  }

  std::deque<RawArg> args_;
  std::vector<Token> peeked_;  // a stack: the top is the next token
  bool argsOnly_ = false;
};

Outcome Failure(std::string_view prog, std::string_view message) {
  Outcome o;
  o.ends = true;
  o.status = 1;
  o.err = fmt::format("{}: error: {}, try --help\n", prog, message);
  return o;
}

Outcome Output(int status, std::string out, std::string err = {}) {
  Outcome o;
  o.ends = true;
  o.status = status;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

Outcome RunHidden(OptionId id, const std::vector<std::string>& args, std::string_view prog,
                  int64_t width) {
  switch (id) {
    case OptionId::HelpLong:
      return Output(0, HelpText(prog, width));
    case OptionId::HelpMan:
      return Output(0, ManPage(prog));
    case OptionId::CompletionScriptBash:
      return Output(0, BashCompletionScript(prog));
    case OptionId::CompletionScriptZsh:
      return Output(0, ZshCompletionScript(prog));
    default:
      break;
  }
  // The words to complete are the other arguments as given.
  std::vector<std::string> words = args;
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (*it == "--completion-bash") {
      words.erase(it);
      break;
    }
  }
  std::string out;
  for (const auto& c : Completions(words)) out += c + "\n";
  return Output(0, std::move(out));
}

Result<int64_t> ParseInteger(std::string_view s) {
  const std::string quoted = util::Quote(s);
  auto syntax = [&] { return Fail("strconv.ParseFloat: parsing " + quoted + ": invalid syntax"); };
  auto range = [&] {
    return Fail("strconv.ParseFloat: parsing " + quoted + ": value out of range");
  };

  std::string_view body = s;
  const bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (sign) body.remove_prefix(1);
  std::string lower;
  for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // Infinity and NaN read as numbers but have no integer value; the reader
  // takes no sign before NaN.
  if (lower == "inf" || lower == "infinity" || (lower == "nan" && !sign)) return range();

  // [0-9]* ( "." [0-9]* )? with at least one digit, then ( [eE] [+-]? [0-9]+ )?
  size_t i = 0;
  int64_t intDigits = 0;  // digits before the point, leading zeros excluded
  int64_t leadZeros = 0;  // zeros right after the point before any other digit
  bool nonzero = false;
  bool digits = false;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    digits = true;
    if (body[i] != '0') nonzero = true;
    if (nonzero) ++intDigits;
  }
  if (i < body.size() && body[i] == '.') {
    for (++i; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      digits = true;
      if (!nonzero && body[i] == '0') ++leadZeros;
      if (body[i] != '0') nonzero = true;
    }
  }
  if (!digits) return syntax();
  int64_t exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negExp = body[i++] == '-';
    if (i == body.size()) return syntax();
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
    }
    if (negExp) exp = -exp;
  }
  if (i != body.size()) return syntax();

  double v = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: too small a magnitude reads as zero, too
    // large a one is out of range.
    const int64_t magnitude = (intDigits > 0 ? intDigits - 1 : -leadZeros - 1) + exp;
    if (magnitude >= 0) return range();
    v = 0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return syntax();
  }
  if (!s.empty() && s[0] == '-') v = -v;
  v = std::trunc(v);
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return range();
  return static_cast<int64_t>(v);
}

struct Given {
  const OptionSpec* option;
  std::string value;  // as written; empty for switches
  bool on;            // switches: the form used
};

std::optional<std::string> Apply(Options& o, const Given& g) {
  switch (g.option->id) {
    case OptionId::Help:
      o.help = g.on;
      break;
    case OptionId::ScrapeUri:
      o.scrapeUri = g.value;
      break;
    case OptionId::Insecure:
      o.insecure = g.on;
      break;
    case OptionId::SocketPath:
      o.socketPath = g.value;
      break;
    case OptionId::Config:
      o.config = g.value;
      break;
    case OptionId::RateLimitInterval: {
      auto d = util::ParseDuration(g.value);
      if (!d) return d.error().message;
      o.rateLimitInterval = *d;
      break;
    }
    case OptionId::RateLimitSize: {
      auto n = ParseInteger(g.value);
      if (!n) return n.error().message;
      o.rateLimitSize = *n;
      break;
    }
    case OptionId::UseRatelimit:
      o.useRatelimit = g.on;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

Outcome ParseArgs(const std::vector<std::string>& args, std::string_view prog, int64_t width) {
  Tokenizer tokens(args);
  std::vector<Given> given;
  std::array<bool, 32> seen{};
  bool help = false;

  for (;;) {
    Token tok = tokens.Next();
    if (tok.type == TokenType::End) break;
    if (tok.type == TokenType::Error) return Failure(prog, tok.value);
    if (tok.type == TokenType::Arg) return Failure(prog, "unexpected " + tok.value);

    const OptionSpec* opt = nullptr;
    bool invert = false;
    if (tok.type == TokenType::Long) {
      opt = FindLong(tok.value);
      if (opt == nullptr && tok.value.starts_with("no-")) {
        opt = FindLong(std::string_view(tok.value).substr(3));
        invert = true;
      }
      if (opt == nullptr || (invert && opt->kind != Kind::Switch)) {
        return Failure(prog, fmt::format("unknown long flag '{}'", tok.Text()));
      }
    } else {
      opt = FindShort(tok.value);
      if (opt == nullptr) return Failure(prog, fmt::format("unknown short flag '{}'", tok.Text()));
    }

    Given g{opt, "", !invert};
    if (opt->kind != Kind::Switch) {
      const Token& next = tokens.Peek();
      // A broken "@" file in value position is reported as itself.
      if (next.type == TokenType::Error) return Failure(prog, next.value);
      if (next.type != TokenType::Arg) {
        return Failure(prog, fmt::format("expected argument for flag '{}'", tok.Text()));
      }
      g.value = tokens.Next().value;
    }
    auto& once = seen[static_cast<size_t>(opt->id)];
    if (once) return Failure(prog, fmt::format("flag '{}' cannot be repeated", opt->name));
    once = true;

    if (opt->hidden && g.on) return RunHidden(opt->id, args, prog, width);
    if (opt->id == OptionId::Help) help = g.on;
    given.push_back(std::move(g));
  }

  if (help) return Output(0, "", HelpText(prog, width));

  Outcome o;
  for (const auto& g : given) {
    if (auto err = Apply(o.values, g)) return Failure(prog, *err);
  }
  return o;
}

}  // namespace vantorel::cli
