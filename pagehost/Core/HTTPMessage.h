// HTTPMessage: one HTTP/1.x message, either a request that is filled
// incrementally from received bytes, or a response that is built field by
// field and serialized. Used by HTTPConnection for every request it reads
// and every response head it writes. Not thread-safe: one owner at a time.
//
// Requests: appendData takes bytes in any split (the server feeds one head
// line at a time) and refuses anything that is not a request line or a
// header field line of HTTP/1.x, each ended by CR LF:
//   request line  METHOD SP TARGET SP HTTP/DIGITS.DIGITS
//   field line    NAME ":" OWS VALUE OWS
// METHOD and NAME are tokens; TARGET holds no control byte, space or DEL;
// VALUE holds no control byte but tab. Folded lines (starting with white
// space), white space before the colon and a bare LF are refused. Empty lines
// before the request line are skipped. A field that comes again is joined to
// the earlier value with ", ". Nothing may follow the empty line that ends
// the head.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagehost/Core/URL.h"
#include "pagehost/Socket/Bytes.h"

class HTTPMessage {
 public:
  // An empty request, to be filled by appendData.
  static HTTPMessage initEmptyRequest();
  // A response head with the status code. Without a description the
  // standard reason phrase of the code is used.
  static HTTPMessage initResponseWithStatusCode(
      int statusCode, std::optional<std::string> description,
      std::string version);

  // Makes this message what initEmptyRequest or initResponseWithStatusCode
  // would make, keeping the memory it holds for the next message: a
  // connection reuses one request and one response head from message to
  // message.
  void resetToEmptyRequest();
  void resetToResponse(int statusCode, std::string_view version);

  // --- Requests.
  // Feeds bytes to the parser. False when they cannot be parsed (the
  // message is then refused for good: every later call is false too).
  bool appendData(std::string_view bytes);
  bool appendData(const Bytes& bytes);
  // True once the request line and the empty line ending the head arrived.
  bool isHeaderComplete() const { return state_ == State::kComplete; }
  // The method token as received; empty before the request line.
  const std::string& method() const { return method_; }
  // The request target parsed as a URL: origin form ("/path?query") or
  // absolute form ("http://host/path"); null for any other form or before
  // the request line.
  const URL* url() const { return hasURL_ ? &url_ : nullptr; }
  // The request target exactly as received; empty before the request line.
  const std::string& requestTarget() const { return target_; }
  // The version token ("HTTP/1.1"), of a request or a response.
  const std::string& version() const { return version_; }

  // --- Both.
  // The value of the field named name (letter case ignored); nullopt when
  // absent.
  std::optional<std::string> headerField(std::string_view name) const;
  // The same without a copy; valid until the message next changes.
  std::optional<std::string_view> headerFieldView(std::string_view name) const;
  // Sets a field, replacing the value of an earlier field of that name in
  // its place.
  void setHeaderField(std::string_view name, std::string_view value);

  // --- Responses.
  int statusCode() const { return statusCode_; }
  // The serialized head: status line, one "Name: value" line per field,
  // the empty line, each ended by CR LF.
  Bytes messageData() const;
  // The same into out, whose memory is reused.
  void messageDataInto(Bytes& out) const;

  // The standard reason phrase of code; "Unknown" for codes it lacks.
  static std::string_view reasonPhrase(int statusCode);

 private:
  enum class State { kRequestLine, kHeaders, kComplete, kRefused };

  // Takes one line, its LF removed; false when it is refused.
  bool takeLine(std::string_view line);
  bool appendLine(std::string_view line);
  bool parseRequestLine(std::string_view line);
  bool parseFieldLine(std::string_view line);

  State state_ = State::kRequestLine;
  std::string partialLine_;  // Bytes after the last LF, awaiting their end.
  std::string method_;
  std::string target_;
  std::string version_;
  // The target, parsed with the request line; kept between requests so
  // that its strings' memory is reused.
  URL url_;
  bool hasURL_ = false;
  int statusCode_ = 0;
  std::string description_;
  // In order; only the first fieldCount_ are fields of this message, the
  // rest is storage kept from an earlier message.
  std::vector<std::pair<std::string, std::string>> fields_;
  size_t fieldCount_ = 0;
  // The field named name among the first fieldCount_, or null.
  std::pair<std::string, std::string>* findField(std::string_view name);
  const std::pair<std::string, std::string>* findField(
      std::string_view name) const;
  void appendField(std::string_view name, std::string_view value);
};
