// The %q quoting of the messages of every module. It reads its text as
// UTF-8; the UTF-8 helpers come along with this header.
#pragma once

#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace vantorel::util {

// Double-quoted, escaped form of a text as messages print "%q":
// \a \b \f \n \r \t \v, \" and \\, \xNN for bytes that are not UTF-8 and for
// other control bytes, \uNNNN / \UNNNNNNNN for other non-printable
// characters; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

// Appends the escaped body of Quote (without the surrounding quotes).
void AppendQuotedBody(std::string& out, std::string_view s);

// The quoting of duration texts in their error messages: every byte that is
// not printable ASCII becomes \xNN.
std::string QuoteDurationText(std::string_view s);

// Whether a code point stays raw in quoted messages: letters, marks, numbers,
// punctuation, symbols and U+0020, after the generated Unicode table.
bool IsPrintRune(int r);

}  // namespace vantorel::util
