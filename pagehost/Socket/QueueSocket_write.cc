// QueueSocket: the write queue. Writes go out one at a time in queue order;
// a write the descriptor cannot take at once continues on the next write
// event. Write events are asked for only while a write is blocked. A write
// that announces the next one takes the writes queued behind it along in
// its system call.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/RetryOnEintr.h"
#include "pagehost/Socket/QueueSocket.h"

namespace {

using Next = QueueSocketWritePacket::Next;

// At most this many writes go out in one system call.
constexpr size_t kMaxGathered = 8;

// MSG_NOSIGNAL: a peer that has gone makes the call fail with EPIPE instead
// of raising SIGPIPE, which would end the process. MSG_MORE holds a small
// piece back for the next send (writeDataFollowedByMore).
ssize_t sendWithoutSignal(int fd, iovec* pieces, size_t count, bool more) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  return base::retryOnEintr([&] { return ::sendmsg(fd, &message, flags); });
}

iovec remainingOf(const QueueSocketWritePacket& packet) {
  return {const_cast<uint8_t*>(packet.remainingBytes()),
          packet.remainingLength()};
}

// Bytes handed over by value become shared ones; nothing is allocated for
// none (an empty write is ignored anyway).
SharedBytes share(Bytes data) {
  if (data.empty()) return nullptr;
  return std::make_shared<const Bytes>(std::move(data));
}

}  // namespace

void QueueSocket::writeData(SharedBytes data, double timeout, int64_t tag) {
  enqueueWrite(std::move(data), timeout, tag, Next::kNone);
}

void QueueSocket::writeData(Bytes data, double timeout, int64_t tag) {
  enqueueWrite(share(std::move(data)), timeout, tag, Next::kNone);
}

void QueueSocket::writeDataFollowedByMore(SharedBytes data, double timeout,
                                          int64_t tag) {
  enqueueWrite(std::move(data), timeout, tag, Next::kSoon);
}

void QueueSocket::writeDataFollowedByMore(Bytes data, double timeout,
                                          int64_t tag) {
  enqueueWrite(share(std::move(data)), timeout, tag, Next::kSoon);
}

void QueueSocket::writeDataBeforeNext(SharedBytes data, double timeout,
                                      int64_t tag) {
  enqueueWrite(std::move(data), timeout, tag, Next::kAtOnce);
}

void QueueSocket::writeDataBeforeNext(Bytes data, double timeout, int64_t tag) {
  enqueueWrite(share(std::move(data)), timeout, tag, Next::kAtOnce);
}

void QueueSocket::enqueueWrite(SharedBytes data, double timeout, int64_t tag,
                               Next next) {
  if (!data || data->empty()) return;
  // The packet is made on the socket queue, where the socket keeps a
  // finished one to reuse.
  runAsync([self = shared_from_this(), data = std::move(data), timeout, tag,
            next]() mutable {
    if (!(self->flags_ & kStarted) || (self->flags_ & kReadsWritesForbidden)) {
      return;
    }
    std::shared_ptr<QueueSocketWritePacket> packet;
    if (self->spareWritePackets_ > 0) {
      packet = std::move(self->spareWritePacket_[--self->spareWritePackets_]);
    }
    if (packet) {
      packet->reset(std::move(data), timeout, tag, next);
    } else {
      packet = std::make_shared<QueueSocketWritePacket>(std::move(data),
                                                        timeout, tag, next);
    }
    self->writeQueue_.push_back(std::move(packet));
    self->maybeDequeueWrite();
  });
}

bool QueueSocket::writesPending() const {
  return currentWrite_ || !writeQueue_.empty();
}

// A write made before its caller's next one waits for it, unless no write
// can follow any more.
bool QueueSocket::holdsLastWrite() const {
  return writeQueue_.size() == 1 &&
         writeQueue_.front()->next == Next::kAtOnce &&
         !(flags_ & kReadsWritesForbidden);
}

// Starts the queued writes in order. A write that goes out whole at once
// lets the next one start right away, here in this loop (doWriteData comes
// back to it after each completion); one that has to wait ends the loop
// until its write event.
void QueueSocket::maybeDequeueWrite() {
  if (dequeuingWrites_) return;  // The loop further out goes on.
  dequeuingWrites_ = true;
  while (!currentWrite_ && (flags_ & kConnected) && !writeQueue_.empty() &&
         !holdsLastWrite()) {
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

// Bytes that a system write sent beyond the current write's belong to the
// writes gathered behind it, in order.
void QueueSocket::creditGatheredWrites(uint64_t bytes) {
  for (auto it = writeQueue_.begin(); bytes > 0 && it != writeQueue_.end();
       ++it) {
    const uint64_t taken = std::min<uint64_t>(bytes, (*it)->remainingLength());
    (*it)->bytesDone += taken;
    (*it)->unreported += taken;
    bytes -= taken;
  }
}

// One system write of everything the current write has left, together
// with the queued writes behind it as long as each announces the next. A
// write that completes starts the next one (maybeDequeueWrite); one that
// could not go out whole waits for the write event.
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
  if (packet.remainingLength() == 0) {
    // It went out whole with the write before it.
    completeCurrentWrite();
    maybeDequeueWrite();
    return;
  }
  iovec pieces[kMaxGathered];
  size_t count = 0;
  pieces[count++] = remainingOf(packet);
  Next last = packet.next;
  for (auto it = writeQueue_.begin();
       last != Next::kNone && it != writeQueue_.end() && count < kMaxGathered;
       ++it) {
    pieces[count++] = remainingOf(**it);
    last = (*it)->next;
  }
  const ssize_t result =
      sendWithoutSignal(connectedFD(), pieces, count, last != Next::kNone);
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
    const uint64_t own = std::min<uint64_t>(written, packet.remainingLength());
    creditGatheredWrites(written - own);
    packet.bytesDone += own;
    written = own + std::exchange(packet.unreported, 0);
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
  notifyDelegate(
      Delegate::kSocketDidWriteDataWithTag,
      [tag](Delegate& delegate, const std::shared_ptr<QueueSocket>& sock) {
        delegate.socketDidWriteDataWithTag(sock, tag);
      });
}

void QueueSocket::endCurrentWrite() {
  if (writeTimer_) {
    writeTimer_->cancel();
    writeTimer_.reset();
  }
  if (!currentWrite_) return;
  // The written bytes are let go here, before any notice: the caller may
  // reuse them once told.
  currentWrite_->buffer.reset();
  if (currentWrite_.use_count() == 1 && !currentWrite_->askedForTime &&
      spareWritePackets_ < spareWritePacket_.size()) {
    spareWritePacket_[spareWritePackets_++] = std::move(currentWrite_);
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
