// QueueSocket: the write queue. Writes go out one at a time in queue order;
// a write the descriptor cannot take at once continues on the next write
// event. Write events are asked for only while a write is blocked.
#include <sys/socket.h>

#include <cerrno>

#include "base/RetryOnEintr.h"
#include "pagehost/Socket/QueueSocket.h"

namespace {

// MSG_NOSIGNAL: a peer that has gone makes send() fail with EPIPE instead
// of raising SIGPIPE, which would end the process. MSG_MORE holds a small
// piece back for the next send (writeDataFollowedByMore).
ssize_t sendWithoutSignal(int fd, const uint8_t* bytes, size_t length,
                          bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  return base::retryOnEintr([&] { return ::send(fd, bytes, length, flags); });
}

}  // namespace

void QueueSocket::writeData(SharedBytes data, double timeout, int64_t tag) {
  enqueueWrite(std::move(data), timeout, tag, false);
}

void QueueSocket::writeData(Bytes data, double timeout, int64_t tag) {
  if (data.empty()) return;
  writeData(std::make_shared<const Bytes>(std::move(data)), timeout, tag);
}

void QueueSocket::writeDataFollowedByMore(SharedBytes data, double timeout,
                                          int64_t tag) {
  enqueueWrite(std::move(data), timeout, tag, true);
}

void QueueSocket::writeDataFollowedByMore(Bytes data, double timeout,
                                          int64_t tag) {
  if (data.empty()) return;
  writeDataFollowedByMore(std::make_shared<const Bytes>(std::move(data)),
                          timeout, tag);
}

void QueueSocket::enqueueWrite(SharedBytes data, double timeout, int64_t tag,
                               bool moreFollows) {
  if (!data || data->empty()) return;
  auto packet = std::make_shared<QueueSocketWritePacket>(std::move(data),
                                                         timeout, tag,
                                                         moreFollows);
  runAsync([self = shared_from_this(), packet = std::move(packet)] {
    if (!(self->flags_ & kStarted) || (self->flags_ & kReadsWritesForbidden)) {
      return;
    }
    self->writeQueue_.push_back(packet);
    self->maybeDequeueWrite();
  });
}

bool QueueSocket::writesPending() const {
  return currentWrite_ || !writeQueue_.empty();
}

// Starts the queued writes in order. A write that goes out whole at once
// lets the next one start right away, here in this loop (doWriteData comes
// back to it after each completion); one that has to wait ends the loop
// until its write event.
void QueueSocket::maybeDequeueWrite() {
  if (dequeuingWrites_) return;  // The loop further out goes on.
  dequeuingWrites_ = true;
  while (!currentWrite_ && (flags_ & kConnected) && !writeQueue_.empty()) {
    currentWrite_ = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    // The timer is armed only if the write has to wait (see
    // armWriteTimerIfWaiting): most writes go out whole at once.
    doWriteData();
    armWriteTimerIfWaiting();
  }
  dequeuingWrites_ = false;
  // Drained: a disconnect-after request that waits for the writes may now
  // close.
  if (!currentWrite_ && writeQueue_.empty() && (flags_ & kConnected) &&
      (flags_ & kCloseAfterWrites)) {
    maybeClose();
  }
}

// Most writes go out whole in their first pass and never need a timer; one
// that is still current after it waits for the descriptor, and its time
// limit needs a timer now. It became current in this same task, so its
// whole time is left.
void QueueSocket::armWriteTimerIfWaiting() {
  if (!(flags_ & kConnected) || !currentWrite_ || writeTimer_ ||
      !(currentWrite_->timeout >= 0)) {
    return;
  }
  writeTimer_ = armTimer(currentWrite_->timeout, &QueueSocket::doWriteTimeout);
}

// One system write of everything the current write has left. A write that
// completes starts the next one (maybeDequeueWrite); one that could not go
// out whole waits for the write event.
void QueueSocket::doWriteData() {
  if (!currentWrite_ || (flags_ & kWritesPaused)) {
    // Nothing to send: writability is of no interest.
    if (flags_ & kCanWrite) suspendWriteSource();
    return;
  }
  if (!(flags_ & kCanWrite)) {
    resumeWriteSource();
    return;
  }

  QueueSocketWritePacket& packet = *currentWrite_;
  const ssize_t result =
      sendWithoutSignal(connectedFD(), packet.remainingBytes(),
                        packet.remainingLength(), packet.moreFollows);
  // Failing because the write would block is no error: nothing was
  // written and the write waits for the next write event.
  std::optional<base::ErrorValue> error;
  uint64_t written = 0;
  if (result >= 0) {
    written = static_cast<uint64_t>(result);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    error = errnoErrorWithReason("Error in write() function");
  }

  if (written > 0) {
    packet.bytesDone += written;
    if (packet.remainingLength() == 0) {
      completeCurrentWrite();
      // The next write (or a close that waited for this one) starts now.
      maybeDequeueWrite();
      return;
    }
  }
  if (!error) {
    // Blocked, or the descriptor took only part: wait until it takes more.
    flags_ &= ~kCanWrite;
    resumeWriteSource();
  }
  if (written > 0) {
    notifyDelegate(
        Delegate::kSocketDidWritePartialDataOfLength,
        [written, tag = packet.tag](Delegate& delegate,
                                    const std::shared_ptr<QueueSocket>& sock) {
          delegate.socketDidWritePartialDataOfLength(sock, written, tag);
        });
  }
  if (error) closeWithError(std::move(error));
}

// The write ends before its notice is submitted: by the time the delegate
// hears of it, the socket holds the written bytes no more, and the delegate
// may reuse them.
void QueueSocket::completeCurrentWrite() {
  const int64_t tag = currentWrite_->tag;
  endCurrentWrite();
  notifyDelegate(Delegate::kSocketDidWriteDataWithTag,
                 [tag](Delegate& delegate,
                       const std::shared_ptr<QueueSocket>& sock) {
                   delegate.socketDidWriteDataWithTag(sock, tag);
                 });
}

void QueueSocket::endCurrentWrite() {
  if (writeTimer_) {
    writeTimer_->cancel();
    writeTimer_.reset();
  }
  currentWrite_.reset();
}

// --- Timeouts.

void QueueSocket::doWriteTimeout() {
  if (!currentWrite_ || (flags_ & kWritesPaused)) return;
  askForMoreTime(currentWrite_, kWritesPaused,
                 Delegate::kSocketShouldTimeoutWriteWithTag,
                 &Delegate::socketShouldTimeoutWriteWithTag,
                 &QueueSocket::doWriteTimeoutWithExtension);
}

void QueueSocket::doWriteTimeoutWithExtension(
    double extension, const std::weak_ptr<QueueSocketWritePacket>& packet) {
  // An answer about a write that has ended since is ignored.
  if (!currentWrite_ || packet.lock() != currentWrite_) return;
  if (extension > 0) {
    currentWrite_->timeout += extension;
    if (writeTimer_) writeTimer_->cancel();
    writeTimer_ = armTimer(extension, &QueueSocket::doWriteTimeout);
    flags_ &= ~kWritesPaused;
    doWriteData();
    return;
  }
  closeWithError(writeTimeoutError());
}
