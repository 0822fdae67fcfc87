// The HTTP/1.1 wire codec of the server: the request head parser, the check
// on chunked framing, and the serialised form of responses.
#pragma once

#include "http/asio.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/types.hpp"

namespace vantorel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Request headers up to 1 MiB, plus the slack a line reader needs.
constexpr size_t kHeaderLimit = (size_t{1} << 20) + 4096;
// A chunk-size line or a trailer line longer than this is refused, as the
// usual Go-style server does: it is the only part of a body that must be held.
constexpr size_t kChunkLineLimit = 4096;

// Keeps the request line and headers in plain strings (the stock parser's
// header container refuses single values over 64 KiB by throwing) and
// drops the body as it arrives, so no body is ever held. Trailer fields are
// not kept either.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  HeaderList headers;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       boost::system::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    if (is_header_done()) return;  // a trailer
    headers.Add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Follows the chunked framing of a request body ahead of the parser, which
// only sees a chunk-size or trailer line once it is whole, to refuse any
// such line longer than the limit, whether it arrives in pieces or at once.
// Lines end at CRLF, as the parser ends them; a bare line feed in a line is
// refused. Other malformed framing is left for the parser to reject.
class ChunkLineCheck {
 public:
  // False once a line has run past the limit or held a bare line feed.
  bool Scan(std::string_view bytes);
  // The last chunk's size line has come, the blank line that ends the
  // trailer section not yet. The parser must not see the last chunk before
  // that: Beast's parser asserts when it looks a second time at a last chunk
  // shorter than five bytes ("0\r\n" then "\r"), so it gets it whole.
  bool InTrailers() const { return state_ == State::Trailer; }

 private:
  void ReadSizeDigit(char c);

  enum class State { Size, Data, Trailer, Done };
  State state_ = State::Size;
  uint64_t size_ = 0;  // of the chunk whose size line is being read
  uint64_t left_ = 0;  // data bytes of the current chunk still to come
  size_t line_ = 0;    // bytes of the current line so far
  bool lastCR_ = false;
  bool sizeEnded_ = false;
  bool overflow_ = false;
  bool closingData_ = false;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", now.
std::string HttpDate();

// The response's status line and headers as they go on the wire, with the
// blank line; Content-Length, Connection and Date are the server's own,
// whatever the handler set. The body follows unless SendsBody is false:
// it is written from the response itself, not copied behind the head.
std::string SerializeHead(const Response& r, const Request& req, bool keepAlive);
bool SendsBody(const Response& r, const Request& req);

// The bare replies the connection itself sends for requests it cannot read.
std::string RawError(int status, std::string_view text);

}  // namespace vantorel::http
