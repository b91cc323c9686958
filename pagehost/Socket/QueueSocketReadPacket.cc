/*
 * Builds and reuses the packets for one queued read, and works out how many offered bytes each
 * read takes. The Bytes constructor hands on to the string_view one. reset sets every field the
 * way a constructor does, so a finished packet can carry a new read. A terminator read checks the
 * gathered tail and the offered bytes together before anything is appended.
 */
#include "pagehost/Socket/QueueSocketReadPacket.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

// The Bytes are only viewed as characters here; term copies them, so terminator need not outlive
// the packet.
QueueSocketReadPacket::QueueSocketReadPacket(uint64_t lengthToRead,
                                             const Bytes& terminator,
                                             uint64_t maximum, double timeLimit,
                                             int64_t readTag)
    : QueueSocketReadPacket(
          lengthToRead,
          std::string_view(reinterpret_cast<const char*>(terminator.data()),
                           terminator.size()),
          maximum, timeLimit, readTag) {}

QueueSocketReadPacket::QueueSocketReadPacket(uint64_t lengthToRead,
                                             std::string_view terminator,
                                             uint64_t maximum, double timeLimit,
                                             int64_t readTag)
    : buffer(lengthToRead),
      maxLength(maximum),
      timeout(timeLimit),
      readLength(lengthToRead),
      term(terminator),
      tag(readTag) {
  // A packet with both a length and a terminator would answer true to both isLengthRead and
  // isTermRead.
  assert(readLength == 0 || term.empty());
}

void QueueSocketReadPacket::reset(uint64_t lengthToRead,
                                  std::string_view terminator, uint64_t maximum,
                                  double timeLimit, int64_t readTag) {
  // Clearing before resizing makes every byte of a length read's new buffer zero, whatever the
  // previous read left in it.
  buffer.clear();
  buffer.resize(lengthToRead);
  bytesDone = 0;
  maxLength = maximum;
  timeout = timeLimit;
  // Without this, the old read's deadline would apply to the new read.
  deadline = kClockNotStarted;
  readLength = lengthToRead;
  term.assign(terminator);
  tag = readTag;
  askedForTime = false;
  assert(readLength == 0 || term.empty());
}

uint64_t QueueSocketReadPacket::readLengthForNonTermWithHint(
    uint64_t count) const {
  // What the length read still lacks: readLength 10, bytesDone 4, count 100 gives 6.
  if (readLength > 0) return std::min(count, readLength - bytesDone);
  // A read of what is available stops at its maximum: maxLength 8, bytesDone 0, count 20 gives 8.
  if (maxLength > 0) return std::min(count, maxLength - bytesDone);
  return count;
}

namespace {

// The first place in bytes[0, count) where term begins, or null. Terms are
// a few bytes (CR LF for every head line): a scan for the first byte
// followed by a compare of the rest beats a general substring search.
const uint8_t* findTerm(const uint8_t* bytes, size_t count,
                        const std::string& term) {
  // Callers ensure count >= term.size() >= 1, so lastStart never falls before bytes.
  const size_t length = term.size();
  const uint8_t first = static_cast<uint8_t>(term[0]);
  const uint8_t* at = bytes;
  // The last start with room for the whole term: count 10 and a 2-byte term give bytes + 8.
  const uint8_t* const lastStart = bytes + (count - length);
  while (at <= lastStart) {
    at = static_cast<const uint8_t*>(
        std::memchr(at, first, static_cast<size_t>(lastStart - at) + 1));
    if (at == nullptr) return nullptr;
    // memchr already matched the first byte; only the remaining length - 1 bytes are compared.
    if (std::memcmp(at + 1, term.data() + 1, length - 1) == 0) return at;
    ++at;
  }
  return nullptr;
}

}  // namespace

QueueSocketReadPacket::TermSearch
QueueSocketReadPacket::readLengthForTermWithBytes(const uint8_t* bytes,
                                                  size_t count) const {
  const size_t termLength = term.size();
  // Not even the gathered and offered bytes together can hold the terminator, so every offered
  // byte is taken: bytesDone 0, count 1, CR LF gives {1, false}.
  if (bytesDone + count < termLength) return {count, false};

  size_t window = count;
  if (maxLength > 0) {
    // At or past the maximum, room is 0, so no offered byte is taken.
    uint64_t room = maxLength > bytesDone ? maxLength - bytesDone : 0;
    window = static_cast<size_t>(std::min<uint64_t>(count, room));
  }

  // A terminator may begin among the last termLength - 1 gathered bytes
  // and end among the offered ones. Try those places first, earliest first.
  const size_t carried =
      static_cast<size_t>(std::min<uint64_t>(bytesDone, termLength - 1));
  // Example with CR LF: the gathered bytes end in CR, so carried is 1. At start 0, fromTail is 1
  // and fromNew is 1, and an offered LF gives {1, true}.
  const uint8_t* tail = buffer.data() + bytesDone - carried;
  for (size_t start = 0; start < carried; ++start) {
    const size_t fromTail = carried - start;
    const size_t fromNew = termLength - fromTail;
    // fromNew grows with start, so no later start can fit inside the window either.
    if (fromNew > window) break;
    if (std::memcmp(tail + start, term.data(), fromTail) == 0 &&
        std::memcmp(bytes, term.data() + fromTail, fromNew) == 0) {
      return {fromNew, true};
    }
  }

  if (window >= termLength) {
    if (const uint8_t* at = findTerm(bytes, window, term)) {
      // A terminator found at offset 3 with length 2 gives 5 bytes for this read.
      return {static_cast<size_t>(at - bytes) + termLength, true};
    }
  }
  // Take the whole window; its last bytes become the carried tail that the next search checks.
  return {window, false};
}

uint8_t* QueueSocketReadPacket::ensureCapacityForAdditionalDataOfLength(
    size_t n) {
  // Grows only when the space after bytesDone is too small, so a length read's preallocated buffer
  // never grows.
  if (buffer.size() - bytesDone < n) buffer.resize(bytesDone + n);
  return buffer.data() + bytesDone;
}

void QueueSocketReadPacket::appendBytes(const uint8_t* bytes, size_t n) {
  // An empty arrival changes nothing.
  if (n == 0) return;
  std::memcpy(ensureCapacityForAdditionalDataOfLength(n), bytes, n);
  bytesDone += n;
}
