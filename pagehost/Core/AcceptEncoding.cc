/*
 * Parses an Accept-Encoding value in one pass over its comma-separated members. From each coding's
 * first member it records the weight of br, gzip (or x-gzip), identity and "*", and skips other
 * codings. It then turns "*" and the identity default into three final weights. preferred calls
 * parse and picks the heaviest coding, falling back to identity when the field is absent or
 * malformed.
 */
#include "pagehost/Core/AcceptEncoding.h"

#include <cstddef>

#include "base/Text.h"

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool isTokenCharacter(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
      (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// qvalue in thousandths, or nullopt.
std::optional<int> qvalueOf(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int weight = (text[0] - '0') * 1000;
  if (text.size() == 1) return weight;
  // At most three decimals are allowed: "0.123" is five characters, the longest form accepted.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  // Each digit adds hundreds, then tens, then ones of thousandths: "0.25" gives 0 + 200 + 50 =
  // 250.
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    weight += (c - '0') * scale;
    scale /= 10;
  }
  // "1.5" would reach 1500 and is refused, while "1.000" stays 1000.
  if (weight > 1000) return std::nullopt;
  return weight;
}

// Which weight a member's coding sets: an index into the weights, 3 for
// "*", -1 for codings this server never applies.
int slotOf(std::string_view coding) {
  using base::equalsIgnoringCase;
  if (equalsIgnoringCase(coding, "br")) return 0;
  if (equalsIgnoringCase(coding, "gzip") ||
      equalsIgnoringCase(coding, "x-gzip")) {
    return 1;
  }
  if (equalsIgnoringCase(coding, "identity")) return 2;
  if (coding == "*") return 3;
  return -1;
}

}  // namespace

std::optional<AcceptEncoding> AcceptEncoding::parse(
    std::string_view fieldValue) {
  // Weights of br, gzip, identity and "*"; -1 while no member named it.
  int given[4] = {-1, -1, -1, -1};
  size_t at = 0;
  const auto skipWhiteSpace = [&] {
    while (at < fieldValue.size() && isSpaceOrTab(fieldValue[at])) ++at;
  };
  for (;;) {
    skipWhiteSpace();
    if (at == fieldValue.size()) break;
    // The comma that ends a real member also lands here, because a member stops just before its
    // comma.
    if (fieldValue[at] == ',') {  // An empty member.
      ++at;
      continue;
    }
    const size_t nameStart = at;
    while (at < fieldValue.size() && isTokenCharacter(fieldValue[at])) ++at;
    if (at == nameStart) return std::nullopt;
    const std::string_view name = fieldValue.substr(nameStart, at - nameStart);
    int weight = 1000;
    skipWhiteSpace();
    if (at < fieldValue.size() && fieldValue[at] == ';') {
      ++at;
      skipWhiteSpace();
      // Only a q parameter may follow the semicolon, and any other parameter makes the whole field
      // invalid. at never exceeds the size, so the subtraction cannot wrap.
      if (fieldValue.size() - at < 2 ||
          base::asciiLower(fieldValue[at]) != 'q' ||
          fieldValue[at + 1] != '=') {
        return std::nullopt;
      }
      at += 2;
      const size_t valueStart = at;
      // The qvalue runs up to a comma or white space, and qvalueOf then judges its characters.
      while (at < fieldValue.size() && fieldValue[at] != ',' &&
             !isSpaceOrTab(fieldValue[at])) {
        ++at;
      }
      const std::optional<int> q =
          qvalueOf(fieldValue.substr(valueStart, at - valueStart));
      if (!q) return std::nullopt;
      weight = *q;
      skipWhiteSpace();
    }
    // After a member only a comma or the end may follow, so "gzip br" is rejected.
    if (at < fieldValue.size() && fieldValue[at] != ',') return std::nullopt;
    const int slot = slotOf(name);
    // A coding named twice keeps the weight of its first member.
    if (slot >= 0 && given[slot] < 0) given[slot] = weight;
  }
  // "*" stands for every coding not named, identity included; identity
  // named by neither is acceptable, after every coding the client names.
  AcceptEncoding accepted;
  for (int slot = 0; slot < 3; ++slot) {
    const int unnamed = slot == 2 ? 1 : 0;
    // For "gzip;q=0.5, *;q=0": br takes 0 from "*", gzip keeps 500, and identity takes 0. For
    // plain "br": br is 1000, gzip 0, and identity 1.
    accepted.weights_[slot] =
        given[slot] >= 0 ? given[slot] : (given[3] >= 0 ? given[3] : unnamed);
  }
  return accepted;
}

ContentCoding AcceptEncoding::preferred(
    std::optional<std::string_view> fieldValue) {
  if (!fieldValue) return ContentCoding::kIdentity;
  const std::optional<AcceptEncoding> accepted = parse(*fieldValue);
  if (!accepted) return ContentCoding::kIdentity;
  ContentCoding best = ContentCoding::kIdentity;
  // Because the comparison is a strict >, an earlier coding wins a tie, and weights that are all
  // zero leave identity.
  int bestWeight = 0;
  for (ContentCoding coding : kContentCodings) {
    if (accepted->weightOf(coding) > bestWeight) {
      best = coding;
      bestWeight = accepted->weightOf(coding);
    }
  }
  return best;
}
