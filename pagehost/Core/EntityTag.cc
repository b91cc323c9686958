/*
 * Reads entity tags and compares them. readTag scans one tag from a given position and serves both
 * parse, which demands exactly one tag, and listMatches, which walks a comma-separated list. Two
 * tags match when their opaque texts are equal byte for byte; the strong rule also refuses a weak
 * tag on either side.
 */
#include "pagehost/Core/EntityTag.h"

#include <cstddef>

namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t'; }

// Space, DQUOTE (0x22) and control bytes are not tag characters, so the scan stops at the closing
// quote or at a byte that cannot be part of a tag.
bool isTagCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x21 || (byte >= 0x23 && byte <= 0x7E) || byte >= 0x80;
}

size_t skipWhiteSpace(std::string_view text, size_t at) {
  while (at < text.size() && isWhiteSpace(text[at])) ++at;
  return at;
}

// Reads one tag starting at *at; on success *at is just past its closing
// quote.
std::optional<EntityTag> readTag(std::string_view text, size_t* at) {
  size_t position = *at;
  bool weak = false;
  // For W/"a1" the position moves to the quote, the opaque text is a1 and *at ends just past the
  // closing quote; on failure *at is left as it was.
  if (text.substr(position, 2) == "W/") {
    weak = true;
    position += 2;
  }
  if (position >= text.size() || text[position] != '"') return std::nullopt;
  const size_t start = ++position;
  while (position < text.size() && isTagCharacter(text[position])) ++position;
  if (position >= text.size() || text[position] != '"') return std::nullopt;
  *at = position + 1;
  return EntityTag(std::string(text.substr(start, position - start)), weak);
}

}  // namespace

std::optional<EntityTag> EntityTag::parse(std::string_view text) {
  size_t at = skipWhiteSpace(text, 0);
  std::optional<EntityTag> tag = readTag(text, &at);
  if (!tag || skipWhiteSpace(text, at) != text.size()) return std::nullopt;
  return tag;
}

bool EntityTag::matches(const EntityTag& other, Comparison comparison) const {
  if (comparison == Comparison::kStrong && (weak_ || other.weak_)) {
    return false;
  }
  return opaque_ == other.opaque_;
}

std::string EntityTag::text() const {
  return (weak_ ? "W/\"" : "\"") + opaque_ + "\"";
}

bool EntityTag::listMatches(std::string_view fieldValue,
                            const EntityTag& current, Comparison comparison) {
  size_t at = skipWhiteSpace(fieldValue, 0);
  // "*" counts only as the whole value: "*, \"a\"" matches nothing.
  if (at < fieldValue.size() && fieldValue[at] == '*') {
    return skipWhiteSpace(fieldValue, at + 1) == fieldValue.size();
  }
  // #entity-tag: members separated by commas with white space around them;
  // empty members count for nothing.
  bool matched = false;
  bool any = false;
  // In "a", , "b" the empty member is skipped. A member that is not a tag, or text after a tag
  // that is not a comma, makes the whole list false. A value made only of commas has no member, so
  // it is false as well.
  while (at < fieldValue.size()) {
    if (fieldValue[at] == ',') {
      at = skipWhiteSpace(fieldValue, at + 1);
      continue;
    }
    std::optional<EntityTag> tag = readTag(fieldValue, &at);
    if (!tag) return false;
    any = true;
    matched = matched || tag->matches(current, comparison);
    at = skipWhiteSpace(fieldValue, at);
    if (at < fieldValue.size() && fieldValue[at] != ',') return false;
  }
  return any && matched;
}
