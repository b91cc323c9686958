/*
 * Parses an HTTP request head from bytes that may arrive split at any point, and builds and
 * serializes response heads. appendData cuts the input at each LF and joins a line split across
 * calls in partialLine_. Each CRLF-terminated line moves the state from request line to fields to
 * complete. A malformed line, a bare LF, or any byte after the blank line leaves the message
 * refused, and every later call reports that until a reset. Fields are stored in arrival order in
 * fields_, and only the first fieldCount_ are live. That lets a reset keep the old strings to
 * assign into. The same store serves lookups, setHeaderField, and messageDataInto, which writes
 * the whole head in one pass.
 */
#include "pagehost/Core/HTTPMessage.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/Text.h"
namespace {

// Looked up linearly by reasonPhrase. A code missing from the list, such as 306, gets "Unknown".
constexpr struct {
  int code;
  std::string_view phrase;
} kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {426, "Upgrade Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// tchar of RFC 7230: the characters a method or field name is made of,
// as a table (every byte of every field name of every request is looked
// up).
constexpr auto kTokenChars = [] {
  // Built at compile time, since the lambda is constexpr. Every byte not set below, including
  // every byte of 0x80 and above, is false.
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Visible ASCII and bytes of 0x80 and above: no control byte, space or DEL.
bool isTargetByte(char c) {
  // Bytes above 0x20 other than 0x7f are allowed, which excludes space and every control byte.
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7f;
}

// A field value may also hold spaces and tabs.
bool isValueByte(char c) { return c == ' ' || c == '\t' || isTargetByte(c); }

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// "HTTP/" DIGITS "." DIGITS
bool isVersion(std::string_view text) {
  // Exactly one dot with digits on both sides. "HTTP/1.1" passes, while "HTTP/2" and "HTTP/1.1.1"
  // fail.
  if (text.substr(0, 5) != "HTTP/") return false;
  text.remove_prefix(5);
  const size_t dot = text.find('.');
  return dot != std::string_view::npos && isDigits(text.substr(0, dot)) &&
         isDigits(text.substr(dot + 1));
}

// Only spaces and tabs are trimmed, from both ends; the value between them is kept as sent.
std::string_view trimmedOWS(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Room for the fields of a usual request or response head, so that it
// grows its field list once.
constexpr size_t kUsualFieldCount = 8;

}  // namespace

HTTPMessage HTTPMessage::initEmptyRequest() { return HTTPMessage(); }

HTTPMessage HTTPMessage::initResponseWithStatusCode(
    int statusCode, std::optional<std::string> description,
    std::string version) {
  HTTPMessage response;
  // Marked complete, so appendData refuses any line fed to a response.
  response.state_ = State::kComplete;
  response.statusCode_ = statusCode;
  response.description_ = description ? std::move(*description)
                                      : std::string(reasonPhrase(statusCode));
  response.version_ = std::move(version);
  return response;
}

void HTTPMessage::resetToEmptyRequest() {
  state_ = State::kRequestLine;
  partialLine_.clear();
  method_.clear();
  target_.clear();
  version_.clear();
  hasURL_ = false;
  statusCode_ = 0;
  description_.clear();
  // Fields past fieldCount_ stay in fields_ with their strings, to be assigned into by
  // appendField.
  fieldCount_ = 0;
}

void HTTPMessage::resetToResponse(int statusCode, std::string_view version) {
  resetToEmptyRequest();
  state_ = State::kComplete;
  statusCode_ = statusCode;
  description_.assign(reasonPhrase(statusCode));
  version_.assign(version);
}

std::pair<std::string, std::string>* HTTPMessage::findField(
    std::string_view name) {
  for (size_t i = 0; i < fieldCount_; ++i) {
    // Names compare without regard to case, and only the live fields are searched.
    if (base::equalsIgnoringCase(fields_[i].first, name)) return &fields_[i];
  }
  return nullptr;
}

const std::pair<std::string, std::string>* HTTPMessage::findField(
    std::string_view name) const {
  // Delegates to the non-const lookup, which only reads.
  return const_cast<HTTPMessage*>(this)->findField(name);
}

void HTTPMessage::appendField(std::string_view name, std::string_view value) {
  // Reuses a slot left over from an earlier message when one exists. The first growth reserves
  // kUsualFieldCount entries.
  if (fieldCount_ < fields_.size()) {
    // Assigning reuses the strings' memory.
    fields_[fieldCount_].first.assign(name);
    fields_[fieldCount_].second.assign(value);
  } else {
    if (fields_.empty()) fields_.reserve(kUsualFieldCount);
    fields_.emplace_back(name, value);
  }
  ++fieldCount_;
}

std::string_view HTTPMessage::reasonPhrase(int statusCode) {
  for (const auto& entry : kReasonPhrases) {
    if (entry.code == statusCode) return entry.phrase;
  }
  return "Unknown";
}

bool HTTPMessage::appendData(const Bytes& bytes) {
  return appendData(std::string_view(
      reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool HTTPMessage::appendData(std::string_view bytes) {
  // Refused is sticky: nothing more is parsed until resetToEmptyRequest.
  if (state_ == State::kRefused) return false;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      // Nothing may follow the head, not even the start of a line.
      if (state_ == State::kComplete) break;
      partialLine_.append(bytes);
      return true;
    }
    bool taken;
    if (partialLine_.empty()) {
      // The usual case: the line arrived whole and is parsed in place.
      taken = takeLine(bytes.substr(0, lf));
    } else {
      partialLine_.append(bytes.substr(0, lf));
      // The line is moved out and cleared before parsing, so partialLine_ is empty for the next
      // line whether the parse succeeds or not.
      const std::string line = std::move(partialLine_);
      partialLine_.clear();
      taken = takeLine(line);
    }
    // The LF is consumed with the line. takeLine then requires the CR just before it, so a bare LF
    // is refused.
    bytes.remove_prefix(lf + 1);
    if (!taken) {
      state_ = State::kRefused;
      return false;
    }
  }
  // Reached when bytes remain after the blank line that completed the head.
  if (state_ == State::kComplete && !bytes.empty()) {
    state_ = State::kRefused;
    return false;
  }
  return true;
}

bool HTTPMessage::takeLine(std::string_view line) {
  // Every line must end in CR. A further line after completion is refused, as appendLine would
  // also do.
  if (line.empty() || line.back() != '\r' || state_ == State::kComplete) {
    return false;
  }
  line.remove_suffix(1);
  return appendLine(line);
}

bool HTTPMessage::appendLine(std::string_view line) {
  switch (state_) {
    case State::kRequestLine:
      // Empty lines before the request line are skipped and do not count as a head.
      if (line.empty()) return true;  // Stray empty lines before a request.
      if (!parseRequestLine(line)) return false;
      state_ = State::kHeaders;
      return true;
    case State::kHeaders:
      if (line.empty()) {
        state_ = State::kComplete;
        return true;
      }
      return parseFieldLine(line);
    case State::kComplete:
    case State::kRefused:
      return false;
  }
  return false;
}

bool HTTPMessage::parseRequestLine(std::string_view line) {
  // The line is split at the first two spaces, e.g. "GET /a HTTP/1.1". A third space ends up in
  // the version, which isVersion then rejects.
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(method) || target.empty() ||
      !std::all_of(target.begin(), target.end(), isTargetByte) ||
      !isVersion(version)) {
    return false;
  }
  // Assigning reuses the memory of the last request's strings.
  method_.assign(method);
  target_.assign(target);
  version_.assign(version);
  hasURL_ = URL::parseInto(target_, &url_);
  // target_ is non-empty here, because an empty target was refused above.
  const bool originForm = target_[0] == '/';
  // A target that parses but neither starts with '/' nor has both a scheme and an authority is
  // kept as text with hasURL_ false. The request line is still accepted.
  if (hasURL_ && !originForm &&
      (url_.scheme.empty() || !url_.authority.has_value())) {
    hasURL_ = false;  // Neither origin form nor absolute form.
  }
  return true;
}

bool HTTPMessage::parseFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  // A line without a colon refuses the whole message.
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmedOWS(line.substr(colon + 1));
  if (!isToken(name) || !std::all_of(value.begin(), value.end(), isValueByte)) {
    return false;
  }
  if (auto* field = findField(name)) {
    // A repeated field name is joined into the first one as a comma-separated list. "Accept: a"
    // then "accept: b" gives "a, b" under the first spelling.
    field->second.append(", ").append(value);
    return true;
  }
  appendField(name, value);
  return true;
}

std::optional<std::string> HTTPMessage::headerField(
    std::string_view name) const {
  if (const auto* field = findField(name)) return field->second;
  return std::nullopt;
}

std::optional<std::string_view> HTTPMessage::headerFieldView(
    std::string_view name) const {
  if (const auto* field = findField(name)) return field->second;
  return std::nullopt;
}

void HTTPMessage::setHeaderField(std::string_view name,
                                 std::string_view value) {
  // Replaces the value of an existing field of any letter case, keeping its first spelling and its
  // place in the order.
  if (auto* field = findField(name)) {
    field->second.assign(value);
    return;
  }
  appendField(name, value);
}

Bytes HTTPMessage::messageData() const {
  Bytes head;
  messageDataInto(head);
  return head;
}

void HTTPMessage::messageDataInto(Bytes& head) const {
  const std::string code = std::to_string(statusCode_);
  // The exact size is computed first so the head is written with one resize and plain copies. The
  // two final +2 terms are the status line's CRLF and the blank line that ends the head.
  size_t size =
      version_.size() + 1 + code.size() + 1 + description_.size() + 2 + 2;
  for (size_t i = 0; i < fieldCount_; ++i) {
    size += fields_[i].first.size() + 2 + fields_[i].second.size() + 2;
  }
  head.resize(size);
  uint8_t* at = head.data();
  // Each copy advances at, and the pointer stays within the size computed above.
  const auto append = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  append(version_);
  append(" ");
  append(code);
  append(" ");
  append(description_);
  append("\r\n");
  for (size_t i = 0; i < fieldCount_; ++i) {
    append(fields_[i].first);
    append(": ");
    append(fields_[i].second);
    append("\r\n");
  }
  // The empty line that closes the head.
  append("\r\n");
}
