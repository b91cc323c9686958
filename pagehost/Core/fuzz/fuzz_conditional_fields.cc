// Fuzzes the parsers of the fields that validators and codings read: entity
// tags and their lists, HTTP dates, "Accept-Encoding", and the
// preconditions of a request that carries the input in the fields the
// first byte picks. Invariants: a tag read back from its own text is the
// same tag; a list that matches strongly matches weakly too; a date read
// from any form is the date its preferred form reads back to; weights lie
// between 0 and 1 and the coding preferred is acceptable; a request whose
// tags name no tag at all is never answered 304 or 412 by them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pagehost/Core/AcceptEncoding.h"
#include "pagehost/Core/ConditionalRequest.h"
#include "pagehost/Core/EntityTag.h"
#include "pagehost/Core/FileValidator.h"
#include "pagehost/Core/HTTPDate.h"
#include "pagehost/Core/HTTPMessage.h"

namespace {

void checkTags(std::string_view value) {
  if (std::optional<EntityTag> tag = EntityTag::parse(value)) {
    const std::optional<EntityTag> again = EntityTag::parse(tag->text());
    if (!again || again->opaque() != tag->opaque() ||
        again->weak() != tag->weak()) {
      std::abort();
    }
  }
  for (const EntityTag& current :
       {EntityTag("v1", false), EntityTag("", false), EntityTag("v1", true)}) {
    const bool strong =
        EntityTag::listMatches(value, current, EntityTag::Comparison::kStrong);
    const bool weak =
        EntityTag::listMatches(value, current, EntityTag::Comparison::kWeak);
    if (strong && !weak) std::abort();
  }
}

void checkDate(std::string_view value) {
  const std::optional<int64_t> seconds = parseHTTPDate(value, 2025);
  if (!seconds) return;
  char buffer[kHTTPDateTextSize];
  const std::string_view preferred = httpDateText(*seconds, buffer);
  // Only years of four digits have a preferred form.
  if (*seconds < -30610224000LL || *seconds > 253402300799LL) return;
  if (parseHTTPDate(preferred, 2025) != seconds) std::abort();
}

void checkAcceptEncoding(std::string_view value) {
  if (std::optional<AcceptEncoding> accepted = AcceptEncoding::parse(value)) {
    for (ContentCoding coding : kContentCodings) {
      const int weight = accepted->weightOf(coding);
      if (weight < 0 || weight > 1000) std::abort();
    }
    const ContentCoding chosen = AcceptEncoding::preferred(value);
    if (chosen != ContentCoding::kIdentity && accepted->weightOf(chosen) == 0) {
      std::abort();
    }
  } else if (AcceptEncoding::preferred(value) != ContentCoding::kIdentity) {
    std::abort();
  }
}

void checkPreconditions(uint8_t fields, std::string_view value) {
  static constexpr const char* kNames[] = {
      "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since",
      "If-Range", "Range"};
  std::string head = "GET /page.html HTTP/1.1\r\n";
  for (int i = 0; i < 6; ++i) {
    if (fields & (1u << i)) {
      head += kNames[i];
      head += ": ";
      head += value;
      head += "\r\n";
    }
  }
  head += "\r\n";
  HTTPMessage request = HTTPMessage::initEmptyRequest();
  if (!request.appendData(head) || !request.isHeaderComplete()) return;
  FileValidator validator;
  validator.size = 6000;
  validator.modifiedSeconds = 1709647629;
  validator.modifiedNanoseconds = 123456789;
  const ConditionalRequest::Result result = ConditionalRequest::evaluate(
      request, validator, ContentCoding::kIdentity, 1800000000);
  // The validator's own tag text is hexadecimal with "-" and ".": a value
  // without a quote cannot name it, nor any tag, unless it is "*".
  const bool namesTags = value.find('"') != std::string_view::npos ||
                         value.find('*') != std::string_view::npos;
  // If-Match and the dates may well fail; If-None-Match and If-Range alone
  // may not without a tag.
  const bool onlyNoneMatchOrRange = (fields & 0x0D) == 0;
  if (onlyNoneMatchOrRange && !namesTags &&
      result.outcome != ConditionalRequest::Outcome::kProceed) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t fields = data[0];
  const std::string_view value(reinterpret_cast<const char*>(data + 1),
                               size - 1);
  checkTags(value);
  checkDate(value);
  checkAcceptEncoding(value);
  checkPreconditions(fields, value);
  return 0;
}
