// Splits the command line into option and argument tokens, expanding "@"
// files in place. One tokenizer per parse; not shared between threads.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::cli {

enum class TokenType { Long, Short, Arg, Error, End };

struct Token {
  TokenType type = TokenType::End;
  std::string value;  // the name without dashes, the argument, or the error

  // As the user wrote it: "--name", "-n" or the argument.
  std::string Text() const;
};

class Tokenizer {
 public:
  explicit Tokenizer(const std::vector<std::string>& args);

  Token Next();
  const Token& Peek();

 private:
  // The "@" files an argument came from, innermost first: expanding a file
  // that is already being expanded would never end.
  struct FileChain;
  using ChainPtr = std::shared_ptr<const FileChain>;

  struct RawArg {
    std::string text;
    ChainPtr chain;
    bool cluster = false;  // the rest of a switch cluster: short options only
  };

  Token Scan();
  Token ScanShort(const RawArg& arg);
  // Puts the lines of the "@" file in place of the argument; an error token
  // when the file cannot be read or includes itself.
  std::optional<Token> Expand(const RawArg& arg);

  std::deque<RawArg> args_;
  std::vector<Token> peeked_;  // a stack: the top is the next token
  bool argsOnly_ = false;
};

}  // namespace vantorel::cli
