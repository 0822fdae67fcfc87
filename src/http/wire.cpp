/*
 * Checks the line framing of chunked request bodies and turns responses into the bytes of their
 * head. Scan keeps its state between calls, so a line or chunk may be split anywhere across reads.
 * SerializeHead and SendsBody share BodyAllowed, so a status that may not carry a body gets
 * neither a length nor a body.
 */
#include "http/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "util/number.hpp"

namespace vantorel::http {

namespace {

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

// For "5\\r\\nhello\\r\\n0\\r\\n\\r\\n" the state goes from Size to Data with five bytes left,
// back to Size, to Trailer at the zero, and to Done at the blank line.
bool ChunkLineCheck::Scan(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && state_ != State::Done; ++i) {
    if (state_ == State::Data) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - i));
      left_ -= take;
      // One less than taken, since the loop's own step adds the last; take is at least 1 because
      // Data is entered only with a nonzero size.
      i += take - 1;
      if (left_ == 0) {
        state_ = State::Size;
        closingData_ = true;
      }
      continue;
    }
    const char c = bytes[i];
    if (c != '\n') {
      // The count includes the CR but not the line feed, and runs on across calls.
      if (++line_ > kChunkLineLimit) return false;
      if (state_ == State::Size && !sizeEnded_) ReadSizeDigit(c);
      lastCR_ = c == '\r';
      continue;
    }
    // The parser ends a line only at CRLF: ending it at a bare line feed
    // here would let an endless line pass as many short ones.
    if (!lastCR_) return false;
    // A blank line has counted just its CR.
    const bool empty = line_ == 1;
    if (state_ == State::Size) {
      // Without this test the line end after the data would read as size 0, the last chunk.
      if (closingData_ && empty) {
        closingData_ = false;  // the line end after a chunk's data
      } else if (overflow_) {
        state_ = State::Done;
      } else if (size_ == 0) {
        state_ = State::Trailer;
      } else {
        state_ = State::Data;
        left_ = size_;
      }
      size_ = 0;
      sizeEnded_ = false;
    } else if (empty) {
      state_ = State::Done;  // end of the trailers
    }
    line_ = 0;
    lastCR_ = false;
  }
  return true;
}

void ChunkLineCheck::ReadSizeDigit(char c) {
  const int d = util::HexDigitValue(c);
  if (d < 0) {
    // The first character that is no hex digit ends the number, so "1a;b=2" reads as 26 and the b
    // is not added.
    sizeEnded_ = true;
    return;
  }
  // If any of the top four bits is set, the next shift would lose it; leading zeros do no harm.
  if (size_ >> 60) overflow_ = true;
  size_ = size_ << 4 | static_cast<uint64_t>(d);
}

namespace {
void AppendNumber(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}
}  // namespace

std::string SerializeHead(const Response& r, const Request& req, bool keepAlive) {
  std::string out;
  out.reserve(256);
  const std::string_view text = StatusText(r.status);
  out += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(out, r.status);
  out += ' ';
  if (text.empty()) {
    out += "status code ";
    AppendNumber(out, r.status);
  } else {
    out += text;
  }
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Connection") ||
        EqualsIgnoreCase(k, "Date")) {
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!keepAlive && req.version >= 11) out += "Connection: close\r\n";
  if (keepAlive && req.version == 10) out += "Connection: keep-alive\r\n";
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  // A HEAD reply still states the length of its body, though SendsBody holds the body back.
  if (BodyAllowed(r.status)) {
    out += "Content-Length: ";
    AppendNumber(out, r.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool SendsBody(const Response& r, const Request& req) {
  return req.method != "HEAD" && BodyAllowed(r.status);
}

// The bare replies the connection itself sends for requests it cannot read.
std::string RawError(int status, std::string_view text) {
  // There is no Content-Length, so the closing of the connection marks the end of the text.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n{}",
      status, StatusText(status), text);
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  // Every answer carries the date; each I/O thread formats it once a second.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  if (now == cachedAt) return cached;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  cached =
      fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Set only after formatting, so if that throws, the next call formats again.
  cachedAt = now;
  return cached;
}

}  // namespace vantorel::http
