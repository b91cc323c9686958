// QueueSocketWritePacket: one queued write of a QueueSocket.
// Used only by QueueSocket, on its socket queue (no locking).
// The packet shares the caller's bytes instead of copying them; the caller
// must leave them unchanged until the write's completion notice has arrived
// or the socket has closed.
#pragma once

#include <cstdint>
#include <utility>

#include "pagehost/Socket/Bytes.h"

struct QueueSocketWritePacket {
  // How the bytes relate to the caller's next write.
  enum class Next {
    kNone,    // Nothing is promised.
    kSoon,    // It follows: the system may hold these bytes for it.
    kAtOnce,  // It follows in the caller's same step: the socket keeps
              // these bytes until it is queued.
  };

  QueueSocketWritePacket(SharedBytes bytes, double timeLimit, int64_t writeTag,
                         Next nextWrite)
      : buffer(std::move(bytes)),
        timeout(timeLimit),
        tag(writeTag),
        next(nextWrite) {}

  const uint8_t* remainingBytes() const { return buffer->data() + bytesDone; }
  size_t remainingLength() const { return buffer->size() - bytesDone; }

  SharedBytes buffer;
  uint64_t bytesDone = 0;
  double timeout;  // Seconds; negative = none. Grows with granted time.
  int64_t tag;
  Next next;
  // Bytes sent ahead with an earlier write, not yet in a partial-write
  // notice.
  uint64_t unreported = 0;
  // The delegate was asked for more time: a question about this packet may
  // still come back, so the packet is not reused for another write.
  bool askedForTime = false;

  // Makes this packet a new write, as the constructor does.
  void reset(SharedBytes bytes, double timeLimit, int64_t writeTag,
             Next nextWrite) {
    buffer = std::move(bytes);
    bytesDone = 0;
    timeout = timeLimit;
    tag = writeTag;
    next = nextWrite;
    unreported = 0;
    askedForTime = false;
  }
};
