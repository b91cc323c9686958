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
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;
  }
  URL url;
  url.text = std::string(text);
  std::string_view rest = text;

  if (const size_t length = schemeLength(rest); length > 0) {
    url.scheme = std::string(rest.substr(0, length));
    rest.remove_prefix(length + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    url.authority = std::string(rest.substr(0, end));
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const size_t pathEnd = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, pathEnd));
  rest = pathEnd == std::string_view::npos ? std::string_view()
                                           : rest.substr(pathEnd);
  if (!rest.empty() && rest[0] == '?') {
    const size_t end = rest.find('#');
    url.query = std::string(rest.substr(
        1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest[0] == '#')
    url.fragment = std::string(rest.substr(1));
  return url;
}

std::optional<std::string> URL::decodedPath() const {
  // Most paths hold no escape at all.
  if (path.find('%') == std::string::npos) return path;
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;  // Cut-off escape.
    const int high = hexValue(path[i + 1]);
    const int low = hexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    decoded += byte;
    i += 2;
  }
  return decoded;
}
