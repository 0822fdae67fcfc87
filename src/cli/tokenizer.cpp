/*
 * Turns raw arguments into tokens on demand, taking them from the front of a queue. Expanded file
 * lines and the rest of a short cluster go back to the front of that queue, while values already
 * split off wait on the peeked stack, which Next empties before scanning further.
 */
#include "cli/tokenizer.hpp"

#include <fmt/format.h>

#include "cli/args_file.hpp"
#include "cli/table.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vantorel::cli {

// A linked list shared by all lines of one file; a null chain means the argument came from the
// command line itself.
struct Tokenizer::FileChain {
  dev_t dev;
  ino_t ino;
  ChainPtr outer;
};

std::string Token::Text() const {
  return type == TokenType::Long ? "--" + value : type == TokenType::Short ? "-" + value : value;
}

Tokenizer::Tokenizer(const std::vector<std::string>& args) {
  for (const auto& a : args) args_.push_back(RawArg{a, nullptr});
}

Token Tokenizer::Next() {
  if (!peeked_.empty()) {
    Token t = std::move(peeked_.back());
    peeked_.pop_back();
    return t;
  }
  return Scan();
}

const Token& Tokenizer::Peek() {
  // Scan may push an attached value first; the option then lands on top of it, so the two still
  // come out in order.
  if (peeked_.empty()) peeked_.push_back(Scan());
  return peeked_.back();
}

Token Tokenizer::Scan() {
  for (;;) {
    if (args_.empty()) return Token{TokenType::End, ""};
    RawArg arg = std::move(args_.front());
    args_.pop_front();
    const std::string& s = arg.text;
    // After "--" even "-x" and "@file" are plain arguments.
    if (argsOnly_) return Token{TokenType::Arg, s};
    // The rest of "-h-" comes back as "--"; the cluster mark keeps it from ending the options.
    if (!arg.cluster && s == "--") {
      argsOnly_ = true;
      continue;
    }
    if (!arg.cluster && s.starts_with("--")) {
      const size_t eq = s.find('=', 2);
      if (eq == std::string::npos) return Token{TokenType::Long, s.substr(2)};
      // Splits at the first "=": "--config=a=b" gives the value "a=b", and "--config=" an empty
      // one.
      peeked_.push_back(Token{TokenType::Arg, s.substr(eq + 1)});
      return Token{TokenType::Long, s.substr(2, eq - 2)};
    }
    if (s.starts_with('-')) return ScanShort(arg);
    if (s.starts_with('@')) {
      if (auto error = Expand(arg)) return std::move(*error);
      continue;
    }
    return Token{TokenType::Arg, s};
  }
}

std::optional<Token> Tokenizer::Expand(const RawArg& arg) {
  const std::string& s = arg.text;
  if (s.size() == 1) return Token{TokenType::Error, "expected @ file to expand arguments from"};
  const std::string name = s.substr(1);
  auto file = ReadArgsFile(name);
  if (!file) return Token{TokenType::Error, file.error().message};
  // Only enclosing files are compared, so naming the same file twice in a row is allowed.
  for (const FileChain* c = arg.chain.get(); c != nullptr; c = c->outer.get()) {
    if (c->dev == file->dev && c->ino == file->ino) {
      return Token{TokenType::Error,
                   fmt::format("failed to read arguments from {}: arguments file includes itself",
                               util::Quote(name))};
    }
  }
  auto chain = std::make_shared<const FileChain>(FileChain{file->dev, file->ino, arg.chain});
  // Pushed in reverse so that the first line ends up at the front.
  for (auto it = file->lines.rbegin(); it != file->lines.rend(); ++it) {
    args_.push_front(RawArg{std::move(*it), chain});
  }
  return std::nullopt;
}

Token Tokenizer::ScanShort(const RawArg& arg) {
  const std::string& s = arg.text;
  if (s.size() == 1) return Token{TokenType::Short, ""};
  size_t len = 1;
  const bool valid = util::DecodeRune(s, 1, len) >= 0;
  // An undecodable byte names the replacement character, as one option.
  std::string name = valid ? s.substr(1, len) : std::string("\xEF\xBF\xBD");
  std::string rest = s.substr(1 + len);
  const OptionSpec* opt = FindShort(name);
  // An option that takes a value claims the rest: "-cfoo" is "c" with "foo". After a switch the
  // rest is more options: "-hc" gives "h" and puts "-c" back.
  if (opt != nullptr && opt->kind != Kind::Switch) {
    if (!rest.empty()) peeked_.push_back(Token{TokenType::Arg, std::move(rest)});
    return Token{TokenType::Short, std::move(name)};
  }
  if (!rest.empty()) args_.push_front(RawArg{"-" + rest, arg.chain, true});
  return Token{TokenType::Short, std::move(name)};
}

}  // namespace vantorel::cli
