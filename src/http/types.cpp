/*
 * Stores request headers in one packed string and looks them up, and edits the headers of a
 * response. Add writes each name and value through PutPart, and Next reads them back in the same
 * order for ForEach, on which the request lookups rest. Header and Headers return views into that
 * string, so these hold only while the list lives unchanged. Names match whatever their ASCII
 * case.
 */
#include "http/types.hpp"

#include "util/unicode.hpp"

#include <algorithm>
#include <cctype>

namespace vantorel::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return util::AsciiLower(x) == util::AsciiLower(y);
         });
}

HeaderList::HeaderList(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

namespace {

// Seven bits of the length go in each byte, lowest first, and the high bit says another follows:
// 300 becomes 0xAC 0x02. An empty part is a single zero byte.
void PutPart(std::string& out, std::string_view part) {
  size_t n = part.size();
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  out += part;
}

}  // namespace

void HeaderList::Add(std::string_view name, std::string_view value) {
  PutPart(packed_, name);
  PutPart(packed_, value);
  ++count_;
}

// i must stand on a length byte inside packed_; it is left just past the part.
std::string_view HeaderList::Next(size_t& i) const {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    // As a signed char, a byte of 0x80 or more would be negative and end the length early.
    const auto b = static_cast<unsigned char>(packed_[i++]);
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  const std::string_view part(packed_.data() + i, n);
  i += n;
  return part;
}

bool HeaderList::Contains(std::string_view name) const {
  bool seen = false;
  ForEach([&](std::string_view k, std::string_view) { seen = seen || EqualsIgnoreCase(k, name); });
  return seen;
}

std::string_view Request::Header(std::string_view name) const {
  std::string_view found;
  // Kept apart from found because the first value may be empty, and a later field must not replace
  // it.
  bool seen = false;
  headers.ForEach([&](std::string_view k, std::string_view v) {
    if (!seen && EqualsIgnoreCase(k, name)) {
      found = v;
      seen = true;
    }
  });
  return found;
}

std::vector<std::string_view> Request::Headers(std::string_view name) const {
  std::vector<std::string_view> out;
  headers.ForEach([&](std::string_view k, std::string_view v) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  });
  return out;
}

void Response::Set(std::string_view name, std::string value) {
  // The old fields go first, so the new one lands at the end of the list.
  Remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

Response ErrorReply(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body.assign(text);
  r.body += '\n';
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // For an empty phrase SerializeHead writes "status code" and the number instead.
      return "";
  }
}

}  // namespace vantorel::http
