#include "pagehost/Core/AccessKeyParsing.h"

#include <optional>

namespace {

int escapeDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text with its percent-escapes decoded; nullopt when one is malformed.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // Cut off.
    const int high = escapeDigitValue(text[i + 1]);
    const int low = escapeDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// text decoded, or as written where its escapes are malformed.
std::string decodedOrAsWritten(std::string_view text) {
  std::optional<std::string> decoded = percentDecoded(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

// One "NAME=VALUE" parameter of a query, split at its first "=".
struct Parameter {
  std::string_view name;
  std::string_view value;
};

Parameter splitParameter(std::string_view piece) {
  const size_t equals = piece.find('=');
  if (equals == std::string_view::npos) return {piece, {}};
  return {piece.substr(0, equals), piece.substr(equals + 1)};
}

bool isNamed(const Parameter& parameter, std::string_view name) {
  // Most names hold no escape and are compared without a copy.
  if (parameter.name.find('%') == std::string_view::npos) {
    return parameter.name == name;
  }
  return decodedOrAsWritten(parameter.name) == name;
}

// Calls visit(piece) for every "&"-separated piece of query, in order.
template <typename Visit>
void forEachPiece(std::string_view query, Visit visit) {
  for (;;) {
    const size_t amp = query.find('&');
    visit(query.substr(0, amp));
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Every request of a device in a private preview comes through here and
// nextCookie: plain loops, one look at each byte.
std::string_view withoutBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// text with "\" and the bytes outside printable ASCII percent-encoded.
std::string encodedForLocation(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> AccessKeyParsing::queryValues(std::string_view query,
                                                       std::string_view name) {
  std::vector<std::string> values;
  forEachPiece(query, [&](std::string_view piece) {
    const Parameter parameter = splitParameter(piece);
    if (isNamed(parameter, name)) {
      values.push_back(decodedOrAsWritten(parameter.value));
    }
  });
  return values;
}

std::string AccessKeyParsing::queryWithout(std::string_view query,
                                           std::string_view name) {
  std::string kept;
  bool first = true;
  forEachPiece(query, [&](std::string_view piece) {
    if (isNamed(splitParameter(piece), name)) return;
    if (!first) kept += '&';
    kept += piece;
    first = false;
  });
  // Only empty pieces left ("&" alone) make no query either.
  if (kept.find_first_not_of('&') == std::string::npos) kept.clear();
  return kept;
}

bool AccessKeyParsing::nextCookie(std::string_view* rest,
                                  std::string_view* name,
                                  std::string_view* value) {
  while (!rest->empty()) {
    size_t end = 0;
    size_t equals = std::string_view::npos;
    for (; end < rest->size(); ++end) {
      const char c = (*rest)[end];
      if (c == ';' || c == ',') break;
      if (c == '=' && equals == std::string_view::npos) equals = end;
    }
    const std::string_view piece = rest->substr(0, end);
    rest->remove_prefix(end == rest->size() ? end : end + 1);
    if (equals == std::string_view::npos) continue;
    *name = withoutBlanks(piece.substr(0, equals));
    std::string_view text = withoutBlanks(piece.substr(equals + 1));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
    }
    *value = text;
    return true;
  }
  return false;
}

std::string AccessKeyParsing::redirectTargetWithout(const URL& url,
                                                    std::string_view name) {
  std::string_view path = url.path;
  // "//host" would name another host; one "/" names the same path here.
  while (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    path.remove_prefix(1);
  }
  std::string target;
  if (path.empty() || path.front() != '/') target = "/";
  target += path;
  if (url.query) {
    const std::string query = queryWithout(*url.query, name);
    if (!query.empty()) target += "?" + query;
  }
  if (url.fragment) target += "#" + *url.fragment;
  return encodedForLocation(target);
}
