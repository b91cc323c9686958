// QueueSocket: the read queue. Reads are served one at a time in queue
// order; bytes that arrive beyond the current read wait in the pre-buffer
// for the next one.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/RetryOnEintr.h"
#include "pagehost/Socket/QueueSocket.h"

namespace {

bool isWritableNow(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  const int ready = base::retryOnEintr([&] { return ::poll(&entry, 1, 0); });
  return ready > 0 && (entry.revents & POLLOUT) != 0;
}

}  // namespace

// What one pass over the current read achieved.
struct QueueSocket::ReadPass {
  bool stop = false;      // Nothing to do now; the pass took its own action.
  bool complete = false;  // The current read has all its bytes.
  bool waiting = false;   // Wait for the next read event.
  bool eofSeen = false;   // A system read returned the end of stream.
  uint64_t total = 0;     // Bytes this pass gave the read.
  std::optional<base::ErrorValue> error;
};

// --- Requests.

void QueueSocket::readDataToLength(uint64_t length, double timeout,
                                   int64_t tag) {
  if (length == 0) return;
  enqueueRead(ReadRequest{length, 0, timeout, tag, 0, {}, Bytes()});
}

void QueueSocket::readDataToData(const Bytes& term, double timeout,
                                 uint64_t maxLength, int64_t tag) {
  readDataToData(term, timeout, Bytes(), maxLength, tag);
}

void QueueSocket::readDataToData(const Bytes& term, double timeout,
                                 Bytes buffer, uint64_t maxLength,
                                 int64_t tag) {
  if (term.empty() || (maxLength > 0 && maxLength < term.size())) return;
  ReadRequest request{0, maxLength, timeout, tag, 0, {}, std::move(buffer)};
  if (term.size() > request.term.size()) {
    // Too long to travel inside the request.
    enqueueRead(std::make_shared<QueueSocketReadPacket>(0, term, maxLength,
                                                        timeout, tag));
    return;
  }
  request.termLength = static_cast<uint8_t>(term.size());
  std::copy(term.begin(), term.end(), request.term.begin());
  enqueueRead(std::move(request));
}

void QueueSocket::readDataToData(const Bytes& term, double timeout,
                                 int64_t tag) {
  readDataToData(term, timeout, 0, tag);
}

void QueueSocket::readDataWithTimeout(double timeout, int64_t tag) {
  enqueueRead(ReadRequest{0, 0, timeout, tag, 0, {}, Bytes()});
}

void QueueSocket::enqueueRead(ReadRequest request) {
  runAsync([self = shared_from_this(), request = std::move(request)]() mutable {
    if (!(self->flags_ & kStarted) || (self->flags_ & kReadsWritesForbidden)) {
      return;
    }
    self->readQueue_.push_back(self->makeReadPacket(request));
    self->maybeDequeueRead();
  });
}

std::shared_ptr<QueueSocketReadPacket> QueueSocket::makeReadPacket(
    ReadRequest& request) {
  const std::string_view term(request.term.data(), request.termLength);
  std::shared_ptr<QueueSocketReadPacket> packet = std::move(spareReadPacket_);
  if (packet) {
    packet->reset(request.length, term, request.maxLength, request.timeout,
                  request.tag);
  } else {
    packet = std::make_shared<QueueSocketReadPacket>(
        request.length, term, request.maxLength, request.timeout, request.tag);
  }
  if (request.buffer.capacity() > packet->buffer.capacity()) {
    // Only a read that gathers as it goes (no length) takes memory given
    // for it; its bytes count from the start.
    if (request.length == 0) {
      packet->buffer = std::move(request.buffer);
      packet->buffer.clear();
    }
  }
  return packet;
}

void QueueSocket::recycleReadPacket(
    std::shared_ptr<QueueSocketReadPacket> packet) {
  if (packet && packet.use_count() == 1 && !packet->askedForTime) {
    spareReadPacket_ = std::move(packet);
  }
}

void QueueSocket::enqueueRead(std::shared_ptr<QueueSocketReadPacket> packet) {
  runAsync([self = shared_from_this(), packet = std::move(packet)] {
    if (!(self->flags_ & kStarted) || (self->flags_ & kReadsWritesForbidden)) {
      return;
    }
    self->readQueue_.push_back(packet);
    self->maybeDequeueRead();
  });
}

bool QueueSocket::readsPending() const {
  return currentRead_ || !readQueue_.empty();
}

// --- Dequeuing.

void QueueSocket::maybeDequeueRead() {
  if (currentRead_ || !(flags_ & kConnected)) return;
  if (dequeueNextRead()) doReadData();
}

bool QueueSocket::dequeueNextRead() {
  if (!readQueue_.empty()) {
    currentRead_ = std::move(readQueue_.front());
    readQueue_.pop_front();
    // Its clock starts only if the read has to wait (see
    // armReadTimerIfWaiting): most reads served from bytes at hand never
    // need the time.
    return true;
  }
  // Drained: a disconnect-after request that waits for the reads may now
  // close.
  if (flags_ & kCloseAfterReads) maybeClose();
  return false;
}

// --- Serving the current read.

void QueueSocket::doReadData() {
  serveReads();
  armReadTimerIfWaiting();
}

// A read that is still current after being served waits for bytes: now its
// time limit needs a timer. Reads that complete leave their timer armed,
// and a timer that fires no later than this read's deadline serves this
// read too: when it fires it finds the read's deadline still ahead and is
// armed again for what is left (doReadTimeout). On a connection that reads
// request after request, that spares a timer per read.
void QueueSocket::armReadTimerIfWaiting() {
  if (!(flags_ & kConnected) || !currentRead_ ||
      !(currentRead_->timeout >= 0)) {
    return;
  }
  // The read became current in this same task: its time counts from here.
  if (currentRead_->deadline == kClockNotStarted) {
    currentRead_->deadline = deadlineAfter(currentRead_->timeout);
  }
  if (readTimer_ && readTimerDeadline_ <= currentRead_->deadline) return;
  cancelReadTimer();
  readTimerDeadline_ = currentRead_->deadline;
  const double seconds =
      std::chrono::duration<double>(readTimerDeadline_ -
                                    std::chrono::steady_clock::now())
          .count();
  readTimer_ = armTimer(std::max(seconds, 0.0), &QueueSocket::doReadTimeout);
}

void QueueSocket::cancelReadTimer() {
  if (!readTimer_) return;
  readTimer_->cancel();
  readTimer_.reset();
}

// Serves the current read and, as reads complete, the ones queued after it,
// for as long as bytes are at hand. Each pass makes at most one system read;
// passes go on until a read comes back short, which tells that the kernel
// holds no more.
void QueueSocket::serveReads() {
  bool waiting = false;
  ReadPass last;
  for (;;) {
    ReadPass pass = readPass();
    waiting = waiting || pass.waiting;
    if (pass.stop) {
      if (waiting) resumeReadSource();
      return;
    }
    if (pass.complete) {
      completeCurrentRead();
      // At the end of stream with nothing buffered no read can complete;
      // the end is handled below.
      if ((flags_ & kPeerEOF) && preBuffer_.availableBytes() == 0) break;
      if (!(flags_ & kConnected) || !dequeueNextRead()) break;
      continue;
    }
    if (pass.total > 0) {
      notifyDelegate(
          Delegate::kSocketDidReadPartialDataOfLength,
          [length = pass.total, tag = currentRead_->tag](
              Delegate& delegate, const std::shared_ptr<QueueSocket>& sock) {
            delegate.socketDidReadPartialDataOfLength(sock, length, tag);
          });
    }
    // A system read that filled what it asked for may have left more
    // behind: read on until one comes back short.
    if (pass.total > 0 && !pass.error && !pass.eofSeen &&
        socketFDBytesAvailable_ > 0) {
      continue;
    }
    last = std::move(pass);
    break;
  }

  if (last.error) {
    closeWithError(std::move(last.error));
    return;
  }
  if (!(flags_ & kConnected)) return;
  if (last.eofSeen || (flags_ & kPeerEOF)) {
    doReadEOF();
    return;
  }
  if (waiting) resumeReadSource();
}

QueueSocket::ReadPass QueueSocket::readPass() {
  ReadPass pass;
  if (!currentRead_ || (flags_ & kReadsPaused)) {
    // Nobody wants the waiting bytes now: leave them in the kernel and stop
    // the events they would keep raising.
    if (socketFDBytesAvailable_ > 0) suspendReadSource();
    pass.stop = true;
    return pass;
  }
  if (socketFDBytesAvailable_ == 0 && preBuffer_.availableBytes() == 0) {
    resumeReadSource();
    pass.stop = true;
    return pass;
  }

  QueueSocketReadPacket& packet = *currentRead_;
  if (preBuffer_.availableBytes() > 0) {
    if (packet.isTermRead()) {
      moveTermBytesFromPreBuffer(&pass);
    } else {
      const size_t take = static_cast<size_t>(
          packet.readLengthForNonTermWithHint(preBuffer_.availableBytes()));
      packet.appendBytes(preBuffer_.readBuffer(), take);
      preBuffer_.didRead(take);
      pass.total += take;
      pass.complete =
          packet.isLengthRead()
              ? packet.bytesDone == packet.readLength
              : packet.maxLength > 0 && packet.bytesDone == packet.maxLength;
    }
  }

  if (!pass.complete && !pass.error && !(flags_ & kPeerEOF) &&
      socketFDBytesAvailable_ > 0) {
    readFromDescriptor(&pass);
  }

  // A read of what is available takes whatever this pass found.
  if (!pass.complete && !pass.error && packet.isAvailableRead() &&
      pass.total > 0) {
    pass.complete = true;
  }
  return pass;
}

// Moves the pre-buffered bytes that belong to the current terminator read
// into it: up to and including the terminator, or as many as its maximum
// allows.
void QueueSocket::moveTermBytesFromPreBuffer(ReadPass* pass) {
  QueueSocketReadPacket& packet = *currentRead_;
  const QueueSocketReadPacket::TermSearch search =
      packet.readLengthForTermWithPreBuffer(preBuffer_);
  packet.appendBytes(preBuffer_.readBuffer(), search.length);
  preBuffer_.didRead(search.length);
  pass->total += search.length;
  if (search.found) {
    pass->complete = true;
  } else if (packet.isMaxedOut()) {
    pass->error = readMaxedOutError();
  }
}

// One system read for the current read. Terminator reads read into the
// pre-buffer (never more than their maximum allows) and take from there
// only what is theirs; the other kinds read straight into their buffer.
// Without a count of what waits, a read asks for what the buffer holds: a
// terminator read for the pre-buffer's room, a length read for what it
// lacks, a read of what is available for kUnknownReadSize; a read that
// comes back short has emptied the kernel's buffer.
void QueueSocket::readFromDescriptor(ReadPass* pass) {
  QueueSocketReadPacket& packet = *currentRead_;
  const bool viaPreBuffer = packet.isTermRead();
  const bool counted = socketFDBytesAvailable_ != kUnknownBytesWaiting;
  uint64_t ask;
  uint8_t* into;
  if (viaPreBuffer) {
    ask = counted ? socketFDBytesAvailable_
                  : std::max<uint64_t>(preBuffer_.availableSpace(),
                                       kUnknownReadSize);
    if (packet.maxLength > 0) {
      ask = std::min(ask, packet.maxLength - packet.bytesDone);
    }
    preBuffer_.ensureCapacityForWrite(static_cast<size_t>(ask));
    into = preBuffer_.writeBuffer();
  } else {
    ask = packet.readLengthForNonTermWithHint(
        counted ? socketFDBytesAvailable_
                : (packet.isLengthRead() ? packet.readLength - packet.bytesDone
                                         : kUnknownReadSize));
    into = packet.ensureCapacityForAdditionalDataOfLength(
        static_cast<size_t>(ask));
  }
  if (ask == 0) return;

  const ssize_t result = base::retryOnEintr(
      [&] { return ::read(connectedFD(), into, static_cast<size_t>(ask)); });
  if (result < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pass->waiting = true;
    } else {
      pass->error = errnoErrorWithReason("Error in read() function");
    }
    socketFDBytesAvailable_ = 0;
    return;
  }
  if (result == 0) {
    pass->eofSeen = true;
    socketFDBytesAvailable_ = 0;
    return;
  }

  const uint64_t got = static_cast<uint64_t>(result);
  if (got < ask) {
    socketFDBytesAvailable_ = 0;
  } else if (counted) {
    socketFDBytesAvailable_ -= got;
  }
  if (socketFDBytesAvailable_ == 0) pass->waiting = true;

  if (viaPreBuffer) {
    preBuffer_.didWrite(static_cast<size_t>(got));
    moveTermBytesFromPreBuffer(pass);
    return;
  }
  packet.bytesDone += got;
  pass->total += got;
  pass->complete =
      !packet.isLengthRead() || packet.bytesDone == packet.readLength;
}

void QueueSocket::completeCurrentRead() {
  QueueSocketReadPacket& packet = *currentRead_;
  packet.buffer.resize(static_cast<size_t>(packet.bytesDone));
  notifyDelegate(Delegate::kSocketDidReadData,
                 [data = std::move(packet.buffer), tag = packet.tag](
                     Delegate& delegate,
                     const std::shared_ptr<QueueSocket>& sock) mutable {
                   delegate.socketDidReadData(sock, std::move(data), tag);
                 });
  // The read timer stays armed (see armReadTimerIfWaiting).
  recycleReadPacket(std::move(currentRead_));
}

void QueueSocket::endCurrentRead() {
  cancelReadTimer();
  currentRead_.reset();
}

// --- The peer's end of stream.

void QueueSocket::doReadEOF() {
  flags_ |= kPeerEOF;
  if ((flags_ & kReadHalfClosed) || preBuffer_.availableBytes() > 0) {
    // Buffered bytes can still be read; doReadData comes back here once
    // they are gone.
    suspendReadSource();
    return;
  }
  if ((config_ & kAllowHalfDuplex) && isWritableNow(connectedFD())) {
    flags_ |= kReadHalfClosed;
    notifyDelegate(
        Delegate::kSocketDidCloseReadStream,
        [](Delegate& delegate, const std::shared_ptr<QueueSocket>& sock) {
          delegate.socketDidCloseReadStream(sock);
        });
    suspendReadSource();
    return;
  }
  closeWithError(connectionClosedError());
}

// --- Timeouts.

void QueueSocket::doReadTimeout() {
  readTimer_.reset();  // Spent.
  if (!currentRead_ || (flags_ & kReadsPaused)) return;
  // Armed for an earlier read: this one has time left, or no limit.
  if (std::chrono::steady_clock::now() < currentRead_->deadline) {
    armReadTimerIfWaiting();
    return;
  }
  askForMoreTime(currentRead_, kReadsPaused,
                 Delegate::kSocketShouldTimeoutReadWithTag,
                 &Delegate::socketShouldTimeoutReadWithTag,
                 &QueueSocket::doReadTimeoutWithExtension);
}

void QueueSocket::doReadTimeoutWithExtension(
    double extension, const std::weak_ptr<QueueSocketReadPacket>& packet) {
  // An answer about a read that has ended since is ignored.
  if (!currentRead_ || packet.lock() != currentRead_) return;
  if (extension > 0) {
    currentRead_->timeout += extension;
    currentRead_->deadline = deadlineAfter(extension);
    cancelReadTimer();
    flags_ &= ~kReadsPaused;
    // Arms the timer for the granted time if the read still waits.
    doReadData();
    return;
  }
  closeWithError(readTimeoutError());
}
