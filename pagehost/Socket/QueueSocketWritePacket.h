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
  QueueSocketWritePacket(SharedBytes bytes, double timeLimit, int64_t writeTag,
                         bool followedByMore)
      : buffer(std::move(bytes)),
        timeout(timeLimit),
        tag(writeTag),
        moreFollows(followedByMore) {}

  const uint8_t* remainingBytes() const { return buffer->data() + bytesDone; }
  size_t remainingLength() const { return buffer->size() - bytesDone; }

  SharedBytes buffer;
  uint64_t bytesDone = 0;
  double timeout;  // Seconds; negative = none. Grows with granted time.
  int64_t tag;
  // The caller's next write follows at once: the system may hold these
  // bytes to send them with that write's.
  bool moreFollows;
};
