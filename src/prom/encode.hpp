// Exposition encoders: the text format 0.0.4 and the three protobuf forms
// of io.prometheus.client.MetricFamily. Pure functions over gathered
// families; they append to a caller's buffer and allocate nothing per
// sample beyond that buffer's growth.
// Thread safety: none needed, no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "prom/registry.hpp"

namespace vantorel::prom {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// Media type of a format, without the "; escaping=" suffix.
std::string_view MediaType(Format format);

// The shortest text that reads back to the same double: exponent form
// below 1e-4 and from 1e6 on ("1e+06", "1.234567e+06"), "NaN", "+Inf",
// "-Inf"; negative zero is "0".
void AppendValue(std::string& out, double v);

void EncodeText(const std::vector<Family>& families, std::string& out);
void EncodeProto(Format format, const std::vector<Family>& families, std::string& out);

// Writes the families in the given format.
void Encode(Format format, const std::vector<Family>& families, std::string& out);

}  // namespace vantorel::prom
