/*
 * Test doubles for the logging tests: a one-shot latch, a logger that records each message and
 * counts its lifecycle callbacks, and a reader that collects packets from a local socket pair.
 * With holdFirst set, RecordingLogger opens held_ on the first message and then blocks on gate_,
 * so a test can see the logger is busy before releasing it. PacketReader's thread receives from
 * construction until finish() closes the write end.
 */
#include "pagehost/Logging/tests/TestLoggers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/RetryOnEintr.h"

void Latch::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

void Latch::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return open_; });
}

bool Latch::isOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

std::shared_ptr<RecordingLogger> RecordingLogger::make(std::string name,
                                                       Options options) {
  return std::shared_ptr<RecordingLogger>(
      new RecordingLogger(std::move(name), options));
}

void RecordingLogger::checkQueue() {
  // onOwnQueue_ is only ever cleared here, so a single call made off the internal logger queue
  // marks the whole run.
  if (!isOnInternalLoggerQueue()) onOwnQueue_ = false;
}

void RecordingLogger::logMessage(
    const std::shared_ptr<const LogMessage>& record) {
  checkQueue();
  // Only the first message is held: held_ stays open afterwards, so later messages pass straight
  // through.
  if (options_.holdFirst && !held_.isOpen()) {
    held_.open();
    gate_.wait();
  }
  // The hook is copied under the lock and called outside it, so a hook may call setHook or texts()
  // without deadlocking on mutex_.
  std::function<void(const LogMessage&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(*record);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  ++handled_;
}

bool RecordingLogger::offers(LoggerOperation operation) const {
  switch (operation) {
    case LoggerOperation::kDidAddLogger:
    case LoggerOperation::kWillRemoveLogger:
    case LoggerOperation::kFlush:
      return options_.offersCallbacks;
    default:
      return AbstractLogger::offers(operation);
  }
}

void RecordingLogger::didAddLogger() {
  checkQueue();
  ++added_;
}

void RecordingLogger::willRemoveLogger() {
  checkQueue();
  ++removed_;
}

void RecordingLogger::flush() {
  checkQueue();
  ++flushed_;
}

void RecordingLogger::setHook(std::function<void(const LogMessage&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> RecordingLogger::texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& record : records_) texts.push_back(record->logMsg());
  return texts;
}

std::vector<std::shared_ptr<const LogMessage>> RecordingLogger::records() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

PacketReader::PacketReader() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  thread_ = std::thread([this] {
    std::string buffer(1 << 16, '\0');
    for (;;) {
      const ssize_t length = base::retryOnEintr([&] {
        // MSG_TRUNC makes recv report a packet's full length even when it exceeds the buffer,
        // which is what lets the check below catch oversized packets.
        return recv(readFd_, buffer.data(), buffer.size(), MSG_TRUNC);
      });
      // Zero means the write end was closed by finish(), and an error also ends the loop.
      if (length <= 0) break;
      if (static_cast<size_t>(length) > buffer.size()) {
        ADD_FAILURE() << "packet larger than the test expects";
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.emplace_back(buffer.data(), static_cast<size_t>(length));
      cv_.notify_all();
    }
  });
}

PacketReader::~PacketReader() { finish(); }

std::vector<std::string> PacketReader::waitForPackets(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return packets_.size() >= count; });
  return packets_;
}

std::vector<std::string> PacketReader::finish() {
  // The write end closes first so the thread's recv returns 0 and the join can finish. readFd_ is
  // closed only after the join, so the thread never loses its descriptor mid-call.
  if (writeFd_ >= 0) close(std::exchange(writeFd_, -1));
  if (thread_.joinable()) thread_.join();
  if (readFd_ >= 0) close(std::exchange(readFd_, -1));
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}
