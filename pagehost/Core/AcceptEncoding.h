// AcceptEncoding: what an "Accept-Encoding" field says of each content
// coding (RFC 9110, section 12.5.3), and the coding a response should use.
//
//   Accept-Encoding = #( codings [ OWS ";" OWS "q=" qvalue ] )
//   codings         = token / "identity" / "*"
//   qvalue          = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
//
// A coding's weight is that of its first member, else that of "*", else 0;
// "identity" named by neither weighs the least above 0 (0.001): it is
// acceptable, yet a client that names a coding prefers it, unless it
// gives "identity" a weight of its own.
// Names and "q" compare without regard to letter case, and "x-gzip" is
// "gzip". A request without the field is served as it is stored: the field
// is what asks for a coding.
//
// Used by HTTPConnection; a plain value.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "pagehost/Core/ContentCoding.h"

class AcceptEncoding {
 public:
  // The field's value; nullopt when it is not a list of the form above.
  static std::optional<AcceptEncoding> parse(std::string_view fieldValue);

  // The weight of coding, in thousandths (0 to 1000; 0: not acceptable).
  int weightOf(ContentCoding coding) const {
    return weights_[static_cast<size_t>(coding)];
  }

  // The coding for a response whose bytes may go out under any of the
  // codings: the one of the highest weight, the earlier in
  // kContentCodings on a tie. Identity when no coding is acceptable at all
  // (answering at all beats a 415 for a preview), or when fieldValue is
  // absent or not of the form above.
  static ContentCoding preferred(std::optional<std::string_view> fieldValue);

 private:
  std::array<int, 3> weights_{};
};
