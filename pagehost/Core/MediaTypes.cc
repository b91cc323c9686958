#include "pagehost/Core/MediaTypes.h"

#include "base/Text.h"

std::optional<std::string_view> mediaTypeForExtension(
    std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  for (const auto& [dotted, type] : builtin_mime_types) {
    if (base::equalsIgnoringCase(dotted.substr(1), extension)) return type;
  }
  return std::nullopt;
}
