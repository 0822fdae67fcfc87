// The texts the parser prints: the help layout, the manual page, the shell
// completion scripts and the completion list. Pure functions of their
// arguments and the option table; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/table.hpp"

namespace vantorel::cli {

// First help column of an option, e.g. `-c, --config="/etc/..."`.
std::string FirstColumn(const OptionSpec& option);

// Splits text at blanks into lines of at most width characters; a word
// longer than that stands alone on its line.
std::vector<std::string> WrapText(std::string_view text, int64_t width);

// "usage: <prog> [<flags>]", "Flags:" and one row per visible option, laid
// out for an output of the given width.
std::string HelpText(std::string_view prog, int64_t width);

// A roff manual page (section 1).
std::string ManPage(std::string_view prog);

// Scripts that, once sourced, complete the program's options.
std::string BashCompletionScript(std::string_view prog);
std::string ZshCompletionScript(std::string_view prog);

// Completions for the words typed so far; the last word is the one being
// completed (it may be empty). Nothing is offered for an option's value,
// so the shell falls back to its own (file name) completion.
std::vector<std::string> Completions(std::span<const std::string> words);

}  // namespace vantorel::cli
