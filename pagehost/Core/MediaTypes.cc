/*
 * Finds the media type for a file extension through a hash map built once from builtin_mime_types,
 * keyed by the lower-case extension without its dot. Lookups lower-case their argument too, so
 * matching ignores ASCII case.
 */
#include "pagehost/Core/MediaTypes.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/Text.h"

namespace {

// The table by lower-case extension (without its dot); where an extension
// comes twice, the first row wins, as in a search in table order.
const std::unordered_map<std::string, std::string_view>& typesByExtension() {
  // Built on the first call and never destroyed, so the returned reference stays valid until the
  // program exits.
  static const auto* types = [] {
    auto* map = new std::unordered_map<std::string, std::string_view>();
    for (const auto& [dotted, type] : builtin_mime_types) {
      std::string extension(dotted.substr(1));
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     base::asciiLower);
      map->emplace(std::move(extension), type);
    }
    return map;
  }();
  return *types;
}

constexpr size_t kLongestExtension = [] {
  size_t longest = 0;
  for (const auto& [dotted, type] : builtin_mime_types) {
    // Minus the dot: ".torrent" counts 7.
    longest = std::max(longest, dotted.size() - 1);
  }
  return longest;
}();

}  // namespace

std::optional<std::string_view> mediaTypeForExtension(
    std::string_view extension) {
  // An extension longer than every row's cannot match, so it skips the copy and the hash.
  if (extension.empty() || extension.size() > kLongestExtension) {
    return std::nullopt;
  }
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), base::asciiLower);
  const auto& types = typesByExtension();
  const auto found = types.find(lower);
  if (found == types.end()) return std::nullopt;
  return found->second;
}
