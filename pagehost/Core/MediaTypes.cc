#include "pagehost/Core/MediaTypes.h"

#include <algorithm>
#include <cctype>

std::optional<std::string_view> mediaTypeForExtension(
    std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  for (const auto& [dotted, type] : builtin_mime_types) {
    const std::string_view bare = dotted.substr(1);
    if (bare.size() == extension.size() &&
        std::equal(bare.begin(), bare.end(), extension.begin(),
                   [](char a, char b) {
                     return std::tolower(static_cast<unsigned char>(a)) ==
                            std::tolower(static_cast<unsigned char>(b));
                   })) {
      return type;
    }
  }
  return std::nullopt;
}
