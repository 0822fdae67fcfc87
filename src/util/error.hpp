// Failures are values: an operation that can fail returns Result<T>, whose
// error carries the message a user eventually sees. Nothing is thrown across
// module boundaries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel {

// What a caller may act on; the message is for people and is never compared.
enum class ErrorCode {
  Failed,            // anything a caller only reports
  DeadlineExceeded,  // an operation gave up at its deadline
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::Failed;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{std::move(message), code});
}

// The one shape of system error texts: "<op> <target>: <reason>", the
// reason in lower case as the C library words it ("listen tcp
// 0.0.0.0:9068: bind: address already in use"). An empty target is left out.
std::string SysErrorText(int err);  // "no such file or directory"
std::string SysError(std::string_view op, std::string_view target, int err);

}  // namespace vantorel
