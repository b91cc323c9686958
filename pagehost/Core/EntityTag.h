// EntityTag: one entity tag of an "ETag", "If-Match", "If-None-Match" or
// "If-Range" field: an opaque quoted text, weak when "W/" comes before it.
//
//   entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE
//   etagc      = %x21 / %x23-7E / %x80-FF
//
// Two comparisons (RFC 9110, section 8.8.3.2): the strong one holds when
// neither tag is weak and their opaque texts are equal; the weak one holds
// when the opaque texts are equal, weak or not.
//
// Used by ConditionalRequest; a plain value, safe to copy and share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

class EntityTag {
 public:
  enum class Comparison { kStrong, kWeak };

  EntityTag(std::string opaque, bool weak)
      : opaque_(std::move(opaque)), weak_(weak) {}

  // The tag that is the whole of text, white space around it ignored;
  // nullopt when text is anything else.
  static std::optional<EntityTag> parse(std::string_view text);

  // Whether the value of an "If-Match" or "If-None-Match" field, "*" or a
  // comma-separated list of tags (empty members allowed), names current
  // under comparison. "*" matches any current tag. A value that is neither
  // matches nothing: a condition the client cannot have meant is never
  // taken for one that holds.
  static bool listMatches(std::string_view fieldValue, const EntityTag& current,
                          Comparison comparison);

  bool matches(const EntityTag& other, Comparison comparison) const;

  const std::string& opaque() const { return opaque_; }
  bool weak() const { return weak_; }
  // The field text: the opaque text in quotes, "W/" before a weak one.
  std::string text() const;

 private:
  std::string opaque_;  // Without its quotes.
  bool weak_;
};
