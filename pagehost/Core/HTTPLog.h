// How the HTTP classes log: synchronously through Log, with context 80 and
// a level that lets errors and warnings through and nothing else. Each
// macro takes a printf format and its arguments.
#pragma once

#include <cstdint>

#include "pagehost/Logging/Log.h"

inline constexpr int32_t kHTTPLogFlagError = 1;
inline constexpr int32_t kHTTPLogFlagWarning = 2;
inline constexpr int32_t kHTTPLogLevel =
    kHTTPLogFlagError | kHTTPLogFlagWarning;
inline constexpr int32_t kHTTPLogContext = 80;

#define HTTP_LOG(flag, ...)                                             \
  do {                                                                  \
    if ((kHTTPLogLevel & (flag)) != 0) {                                \
      Log::log(false, kHTTPLogLevel, (flag), kHTTPLogContext, __FILE__, \
               __func__, __LINE__, nullptr, __VA_ARGS__);               \
    }                                                                   \
  } while (false)

#define HTTPLogError(...) HTTP_LOG(kHTTPLogFlagError, __VA_ARGS__)
#define HTTPLogWarn(...) HTTP_LOG(kHTTPLogFlagWarning, __VA_ARGS__)
