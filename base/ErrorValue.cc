/*
 * Builds ErrorValues from errno or from given values, formats them as text, and fills error
 * out-parameters that callers may pass as null.
 */
#include "base/ErrorValue.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace base {

ErrorValue ErrorValue::posix(int errnum, std::string reason) {
  // strerror_r (GNU form) is safe to call from several threads at once,
  // unlike strerror.
  char text[256];
  // The GNU form may return a pointer to a static string instead of filling text; either way, the
  // text is copied into the ErrorValue before the buffer goes out of scope.
  const char* description = strerror_r(errnum, text, sizeof(text));
  return ErrorValue{std::string(kPOSIXErrorDomain), errnum, description,
                    std::move(reason)};
}

std::string ErrorValue::toString() const {
  std::string text = domain + " " + std::to_string(code) + ": " + description;
  if (failureReason) text += " (" + *failureReason + ")";
  return text;
}

void setErrnoError(ErrorValue* error, std::string_view what,
                   std::string_view path) {
  // errno is saved first because building the reason allocates memory, and that can change errno.
  const int errnum = errno;
  if (error == nullptr) return;
  std::string reason(what);
  reason += ' ';
  reason += path;
  *error = ErrorValue::posix(errnum, std::move(reason));
}

void setError(ErrorValue* error, ErrorValue value) {
  if (error != nullptr) *error = std::move(value);
}

}  // namespace base
