#include "pagehost/Core/URL.h"

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of a scheme at the start of text, followed by ":"; 0 when
// text does not start with one.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  URL url;
  if (!parseInto(text, &url)) return std::nullopt;
  return url;
}

bool URL::parseInto(std::string_view text, URL* url) {
  if (text.empty()) return false;
  // One pass: the bytes no URI may carry, and where the query or the
  // fragment begins.
  size_t pathEnd = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x20 || byte == 0x7f) return false;
    if ((byte == '?' || byte == '#') && pathEnd == std::string_view::npos) {
      pathEnd = i;
    }
  }
  // Assigning reuses the memory of the strings url held before.
  url->text.assign(text);
  url->scheme.clear();
  url->authority.reset();
  url->query.reset();
  url->fragment.reset();
  std::string_view rest = text;
  size_t consumed = 0;  // Bytes of text before rest.
  const auto advance = [&](size_t count) {
    rest.remove_prefix(count);
    consumed += count;
  };

  if (const size_t length = schemeLength(rest); length > 0) {
    url->scheme.assign(rest.substr(0, length));
    advance(length + 1);
  }
  if (rest.substr(0, 2) == "//") {
    advance(2);
    const size_t end = rest.find_first_of("/?#");
    url->authority.emplace(rest.substr(0, end));
    advance(end == std::string_view::npos ? rest.size() : end);
  }
  // A "?" or "#" ends the scheme and the authority, so the first one lies
  // in rest.
  const size_t pathLength =
      pathEnd == std::string_view::npos ? pathEnd : pathEnd - consumed;
  url->path.assign(rest.substr(0, pathLength));
  advance(pathLength == std::string_view::npos ? rest.size() : pathLength);
  if (!rest.empty() && rest[0] == '?') {
    const size_t end = rest.find('#');
    url->query.emplace(rest.substr(
        1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    advance(end == std::string_view::npos ? rest.size() : end);
  }
  if (!rest.empty() && rest[0] == '#') url->fragment.emplace(rest.substr(1));
  return true;
}

std::optional<std::string> URL::decodedPath() const {
  std::string decoded;
  const std::optional<std::string_view> view = decodedPathView(&decoded);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> URL::decodedPathView(
    std::string* decoded) const {
  // Most paths hold no escape at all.
  if (path.find('%') == std::string::npos) return path;
  decoded->clear();
  decoded->reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      *decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;  // Cut-off escape.
    const int high = hexValue(path[i + 1]);
    const int low = hexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    *decoded += byte;
    i += 2;
  }
  return *decoded;
}
