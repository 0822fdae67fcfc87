// UTF-8 reading and writing: the one decoder, encoder and repair every
// module uses, so all of them agree on what counts as valid text.
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::util {

// Decodes one UTF-8 character at s[i]. Returns the code point and sets len;
// an invalid sequence (stray, truncated or overlong, a surrogate, past
// U+10FFFF) gives -1 with len 1.
int DecodeRune(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 form of code point r (0 to U+10FFFF; surrogates are
// written as they come, so the caller decides whether to let them in).
void AppendRune(std::string& out, int r);

bool IsValidUtf8(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);

// How many characters s holds, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

}  // namespace vantorel::util
