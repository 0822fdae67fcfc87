#include "util/error.hpp"

#include <cstring>

#include "util/unicode.hpp"

namespace vantorel {

std::string SysErrorText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  if (!out.empty()) out[0] = util::AsciiLower(out[0]);
  return out;
}

std::string SysError(std::string_view op, std::string_view target, int err) {
  std::string out(op);
  if (!target.empty()) {
    out += ' ';
    out += target;
  }
  out += ": ";
  out += SysErrorText(err);
  return out;
}

}  // namespace vantorel
