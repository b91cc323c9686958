// ErrorValue: a failure reported as a value: a domain, an integer code, a
// description for people and, for failed system calls, the reason (which
// call failed, on what). The one error type of every layer: the socket
// layer's disconnect notices and listening errors (and the HTTP server,
// which passes them on), the file layer of base/, and bookseal's cipher.
// Nothing here prints; these values serve notices, tests and debugging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Domain of errors made from errno: code is the errno value, description
// is strerror's text for it.
inline constexpr std::string_view kPOSIXErrorDomain = "POSIXErrorDomain";

struct ErrorValue {
  std::string domain;
  int64_t code = 0;
  std::string description;
  std::optional<std::string> failureReason;

  // An error of kPOSIXErrorDomain for errnum, with reason as the failure
  // reason ("Error in bind() function", "open /tmp/book").
  static ErrorValue posix(int errnum, std::string reason);

  // "domain code: description (reason)", for logs and test output.
  std::string toString() const;

  bool operator==(const ErrorValue&) const = default;
};

// Sets *error (when error is not null) to a POSIX error for the current
// errno, the reason being what failed and on which path: "open /tmp/book".
// errno is read before anything else can change it.
void setErrnoError(ErrorValue* error, std::string_view what,
                   std::string_view path);

// Sets *error (when error is not null) to value.
void setError(ErrorValue* error, ErrorValue value);

}  // namespace base
