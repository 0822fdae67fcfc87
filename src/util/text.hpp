// Text helpers shared by the messages of every module: the %q quoting of
// the messages, UTF-8 checks and repair.
#pragma once

#include <string>
#include <string_view>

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

bool IsValidUtf8(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Decodes one UTF-8 character at s[i]. Returns the code point and sets len;
// an invalid sequence gives -1 with len 1.
int DecodeRune(std::string_view s, size_t i, size_t& len);

// Whether a code point stays raw in quoted messages: letters, marks, numbers,
// punctuation, symbols and U+0020, after the generated Unicode table.
bool IsPrintRune(int r);

}  // namespace vantorel::util
