// Content negotiation for the metrics endpoint: the exposition format from
// an Accept header and the content coding from Accept-Encoding headers.
// Pure functions of the header texts; they cannot fail (anything they do
// not understand falls back to the text format and to identity).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "prom/encode.hpp"

namespace vantorel::prom {

struct Negotiated {
  Format format = Format::Text;
  std::string contentType;  // media type + "; escaping=" + scheme
};

// From the first Accept header line (empty when there is none).
Negotiated NegotiateFormat(std::string_view accept);

enum class Coding {
  Identity,
  Gzip,
  // Every offered coding was refused with weight 0; the body goes out
  // uncompressed all the same.
  NoneAcceptable,
};

// From every Accept-Encoding header line, in order. Offers "identity",
// then "gzip"; equal weights go to the earlier offer.
Coding NegotiateEncoding(std::span<const std::string_view> acceptEncoding);

}  // namespace vantorel::prom
