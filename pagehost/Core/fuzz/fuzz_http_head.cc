// Fuzzes the request-head parser: the input is split into pieces at its
// LF bytes and fed piece by piece, as the connection feeds lines. Every
// accepted complete head must answer the queries the connection asks, and
// the same bytes fed at once must give the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pagehost/Core/ByteRange.h"
#include "pagehost/Core/HTTPMessage.h"
#include "pagehost/Core/NumberParsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  HTTPMessage byPieces = HTTPMessage::initEmptyRequest();
  bool accepted = true;
  for (size_t start = 0; start < input.size() && accepted;) {
    size_t end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    accepted = byPieces.appendData(input.substr(start, end - start));
    start = end;
  }
  HTTPMessage whole = HTTPMessage::initEmptyRequest();
  if (whole.appendData(input) != accepted) std::abort();
  if (!accepted || !byPieces.isHeaderComplete()) return 0;

  if (byPieces.method().empty() || byPieces.version().empty()) std::abort();
  if (const URL* url = byPieces.url()) (void)url->decodedPath();
  uint64_t length;
  NumberParsing::parseString(byPieces.headerField("Content-Length"), &length);
  if (std::optional<std::string> range = byPieces.headerField("Range")) {
    (void)parseByteRanges(*range, 1000);
  }
  (void)byPieces.headerField("Connection");
  return 0;
}
