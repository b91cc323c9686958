/*
 * Decides how a file request's conditional fields change the answer: a failed precondition, not
 * modified, or whether a Range may be honoured. evaluate reads If-Match, If-None-Match and
 * If-Range, and makes the entity tag once if any of them is present. It then runs the checks in
 * order, returning at the first that decides.
 */
#include "pagehost/Core/ConditionalRequest.h"

#include <optional>
#include <string_view>

#include "pagehost/Core/HTTPDate.h"

namespace {

using Comparison = EntityTag::Comparison;
using Outcome = ConditionalRequest::Outcome;

std::optional<int64_t> dateField(const HTTPMessage& request,
                                 std::string_view name) {
  // An absent field and an unparsable date both give nullopt, so either one counts as no
  // condition.
  const std::optional<std::string_view> value = request.headerFieldView(name);
  if (!value) return std::nullopt;
  return parseHTTPDate(*value);
}

// Steps 1 and 2.
bool passesIfMatch(const HTTPMessage& request,
                   const std::optional<std::string_view>& ifMatch,
                   const std::optional<EntityTag>& tag,
                   const FileValidator& validator) {
  if (ifMatch) {
    // tag is set here because evaluate makes it whenever If-Match is present. When If-Match is
    // sent it hides If-Unmodified-Since, and its comparison is strong.
    return EntityTag::listMatches(*ifMatch, *tag, Comparison::kStrong);
  }
  const std::optional<int64_t> since =
      dateField(request, "If-Unmodified-Since");
  return !since || validator.modifiedSeconds <= *since;
}

// Steps 3 and 4: whether the client's copy is the current one.
bool isNotModified(const HTTPMessage& request,
                   const std::optional<std::string_view>& ifNoneMatch,
                   const std::optional<EntityTag>& tag,
                   const FileValidator& validator, int64_t nowSeconds) {
  if (ifNoneMatch) {
    return EntityTag::listMatches(*ifNoneMatch, *tag, Comparison::kWeak);
  }
  const std::optional<int64_t> since = dateField(request, "If-Modified-Since");
  // A date counts only once the file's modification second is over. With a write at 100.3 and now
  // at 100.7, a client date of 100 still gets the full body, because a second write at 100.8 would
  // keep the same seconds.
  return since && validator.modifiedSecondHasPassed(nowSeconds) &&
         validator.modifiedSeconds <= *since;
}

// Step 5.
bool ifRangeHolds(std::string_view value, const EntityTag& tag,
                  const FileValidator& validator, int64_t nowSeconds) {
  if (std::optional<EntityTag> given = EntityTag::parse(value)) {
    return given->matches(tag, Comparison::kStrong);
  }
  // A date validates a range only when it is strong: the file has not
  // changed within the second it names.
  const std::optional<int64_t> date = parseHTTPDate(value);
  return date && validator.modifiedSecondHasPassed(nowSeconds) &&
         validator.modifiedSeconds == *date;
}

}  // namespace

ConditionalRequest::Result ConditionalRequest::evaluate(
    const HTTPMessage& request, const FileValidator& validator,
    ContentCoding coding, int64_t nowSeconds) {
  Result result;
  const std::optional<std::string_view> ifMatch =
      request.headerFieldView("If-Match");
  const std::optional<std::string_view> ifNoneMatch =
      request.headerFieldView("If-None-Match");
  const std::optional<std::string_view> ifRange =
      request.headerFieldView("If-Range");
  // The tag is made only for a request that names tags.
  std::optional<EntityTag> tag;
  if (ifMatch || ifNoneMatch || ifRange) tag = validator.entityTag(coding);
  if (!passesIfMatch(request, ifMatch, tag, validator)) {
    result.outcome = Outcome::kPreconditionFailed;
    return result;
  }
  if (isNotModified(request, ifNoneMatch, tag, validator, nowSeconds)) {
    result.outcome = Outcome::kNotModified;
    return result;
  }
  if (ifRange && request.headerFieldView("Range")) {
    // ifRange being present means tag was made. If-Range without a Range field leaves rangeAllowed
    // as it was.
    result.rangeAllowed = ifRangeHolds(*ifRange, *tag, validator, nowSeconds);
  }
  return result;
}
