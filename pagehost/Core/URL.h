// URL: a URI reference split into its parts (RFC 3986), with the path
// still percent-encoded. Used by HTTPMessage for the request target and by
// HTTPConnection to find the path a request names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct URL {
  std::string text;                      // The reference exactly as given.
  std::string scheme;                    // Empty for a relative reference.
  std::optional<std::string> authority;  // After "//", when present.
  std::string path;                      // Percent-encoded, may be empty.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Splits text. Returns nullopt when text is empty or holds a byte that
  // no URI may carry (a control byte, a space, or DEL).
  static std::optional<URL> parse(std::string_view text);
  // The same into *url, whose strings' memory is reused; false (and *url
  // left in an unspecified state) where parse gives nullopt.
  static bool parseInto(std::string_view text, URL* url);

  // The path with its percent escapes decoded. nullopt when an escape is
  // malformed or a decoded byte is NUL (no file name can hold one).
  std::optional<std::string> decodedPath() const;
  // The same without a copy where the path holds no escape: a view of path
  // itself, else of the decoded bytes, which are kept in *decoded.
  std::optional<std::string_view> decodedPathView(std::string* decoded) const;
};
