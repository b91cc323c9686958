// equalsIgnoringCase: text compared without regard to ASCII letter case,
// whatever the process's locale (command-line modes, HTTP field names and
// range units, media type extensions, application identifiers).
#pragma once

#include <string_view>

namespace base {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace base
