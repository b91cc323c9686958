// ConditionalRequest: the preconditions of a GET or HEAD request for a
// file, evaluated against the representation the server selected, in the
// order of RFC 9110, section 13.2.2:
//   1. "If-Match" (strong comparison): no match gives 412;
//   2. else "If-Unmodified-Since": modified after the date gives 412;
//   3. "If-None-Match" (weak comparison): a match gives 304;
//   4. else "If-Modified-Since": not modified after the date gives 304;
//   5. "If-Range", on a request with "Range": a strong tag equal to the
//      current one, or a date equal to "Last-Modified", lets the range be
//      served; anything else gets the whole body.
// A date that does not parse leaves its field unheeded (a list of dates is
// not one date either). A modification time in the current second is never
// "not modified since" a date: a second change within that second would
// keep the date.
//
// Used by HTTPConnection for file responses only: preconditions never turn
// a 404 into anything else. A plain function of its inputs.
#pragma once

#include <cstdint>

#include "pagehost/Core/ContentCoding.h"
#include "pagehost/Core/FileValidator.h"
#include "pagehost/Core/HTTPMessage.h"

class ConditionalRequest {
 public:
  enum class Outcome { kProceed, kNotModified, kPreconditionFailed };
  struct Result {
    Outcome outcome = Outcome::kProceed;
    // False when "If-Range" rules the request's "Range" out.
    bool rangeAllowed = true;
  };

  // request: a complete GET or HEAD request head; the selected
  // representation is the file of validator under coding (its entity tag
  // is validator.entityTag(coding)); nowSeconds: the time of the answer,
  // seconds since 1970. A request without these fields costs a look for
  // each.
  static Result evaluate(const HTTPMessage& request,
                         const FileValidator& validator, ContentCoding coding,
                         int64_t nowSeconds);
};
