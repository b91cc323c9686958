/*
 * Reads a command line into one shared instance: the second argument picks encrypt or decrypt by a
 * case-insensitive match, and the third and fourth become the source and destination paths.
 */
#include "bookseal/KXParseArgument.h"

#include <string_view>
#include <utility>

#include "base/Text.h"
namespace {

constexpr std::pair<std::string_view, int64_t> kModes[] = {
    {"-e", KXParseArgument::kWorkModeEncrypt},
    {"-d", KXParseArgument::kWorkModeDecrypt},
};

}  // namespace

KXParseArgument& KXParseArgument::shareParseArgument() {
  static KXParseArgument shared;
  return shared;
}

int KXParseArgument::parseArgument(std::span<const char* const> arguments) {
  // With fewer than four arguments this returns 1 before mWorkMode is reset, so earlier values
  // stay; an unknown mode returns -1 and leaves the paths as they were.
  if (arguments.size() < 4) return 1;
  mWorkMode = kWorkModeNone;
  for (const auto& [name, mode] : kModes) {
    if (base::equalsIgnoringCase(arguments[1], name)) {
      mWorkMode = mode;
      break;
    }
  }
  if (mWorkMode == kWorkModeNone) return -1;
  srcFilePath = arguments[2];
  dstFilePath = arguments[3];
  return 0;
}
