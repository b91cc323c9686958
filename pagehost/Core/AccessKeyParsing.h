// AccessKeyParsing: where a request carries an access key, read from the
// bytes a client sent: the parameters of a URL's query, the cookies of a
// "Cookie" field, and the target a browser is sent to once the key is
// taken out of its URL. Used by AccessGate with the names of
// pagebook/HostProtocol.h; the names are parameters here so that the
// parsing stands on its own (and is fuzzed so).
//
// Every function takes any bytes: malformed escapes, empty names, missing
// "=" and the like are read as stated below, never refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pagehost/Core/URL.h"

class AccessKeyParsing {
 public:
  AccessKeyParsing() = delete;

  // The values of the parameters named name in query (the text between "?"
  // and "#"), in order. Parameters are separated by "&"; a name and a
  // value are compared and returned with their percent-escapes decoded
  // ("+" stays itself: no key holds one), and one whose escapes are
  // malformed is taken as written. A parameter without "=" has an empty
  // value.
  static std::vector<std::string> queryValues(std::string_view query,
                                              std::string_view name);
  // query without the parameters named name (read as queryValues reads
  // them); the others as they were written, in order, joined by "&".
  // Empty when nothing else is left.
  static std::string queryWithout(std::string_view query,
                                  std::string_view name);

  // Whether field (the value of a "Cookie" field) holds a cookie named name
  // whose value accept(std::string_view) takes; stops at the first it
  // takes. Cookies are "NAME=VALUE" pairs separated by ";" (or by "," where
  // a server joined two fields), with white space around them and around
  // "=" ignored and a value's enclosing double quotes removed; a piece
  // without "=" is no cookie. Compared as written, without decoding.
  // Allocates nothing.
  template <typename Accept>
  static bool anyCookieValue(std::string_view field, std::string_view name,
                             Accept accept) {
    std::string_view cookieName;
    std::string_view cookieValue;
    while (nextCookie(&field, &cookieName, &cookieValue)) {
      if (cookieName == name && accept(cookieValue)) return true;
    }
    return false;
  }

  // Where to send a browser that asked for url with the parameters named
  // name in its query: url's path, its query without them (queryWithout)
  // and its fragment. An absolute path of the same origin that no browser
  // reads as another host's: it begins with exactly one "/" (an empty path
  // gives "/"), and every "\" and every byte outside printable ASCII is
  // percent-encoded.
  static std::string redirectTargetWithout(const URL& url,
                                           std::string_view name);

  // The next cookie of *rest (NAME and VALUE as anyCookieValue reads them);
  // *rest then holds what follows it. False when no cookie is left.
  static bool nextCookie(std::string_view* rest, std::string_view* name,
                         std::string_view* value);
};
