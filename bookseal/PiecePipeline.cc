#include "bookseal/PiecePipeline.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bookseal/ByteBuffer.h"

namespace bookseal {

namespace {

// A thread that is joined when its owner ends. Not movable: the thread
// refers to it.
class JoinedThread {
 public:
  JoinedThread() = default;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { join(); }

  // Runs body on a new thread. False when the system refuses one; body is
  // then dropped without running.
  bool start(std::function<void()> body) {
    assert(!running_);
    body_ = std::move(body);
    running_ =
        pthread_create(&thread_, nullptr, &JoinedThread::main, this) == 0;
    if (!running_) body_ = nullptr;
    return running_;
  }

  void join() {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  static void* main(void* self) {
    static_cast<JoinedThread*>(self)->body_();
    return nullptr;
  }

  std::function<void()> body_;
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace

// The slots and where each piece stands, shared by the stages.
class PiecePipeline::Ring {
 public:
  // Where the piece in a slot stands: free (written, or never used), read,
  // or transformed.
  enum class State { kFree, kRead, kTransformed };

  Ring(ByteBuffer buffer, size_t pieceSize, uint64_t length)
      : buffer_(std::move(buffer)),
        pieceSize_(pieceSize),
        length_(length),
        states_(buffer_.size() / pieceSize, State::kFree) {}

  uint64_t pieces() const { return (length_ + pieceSize_ - 1) / pieceSize_; }

  uint64_t offsetOf(uint64_t index) const { return index * pieceSize_; }

  // The bytes of piece index in its slot.
  std::span<uint8_t> piece(uint64_t index) {
    const uint64_t offset = offsetOf(index);
    const auto size =
        static_cast<size_t>(std::min<uint64_t>(pieceSize_, length_ - offset));
    return buffer_.bytes().subspan(slotOf(index) * pieceSize_, size);
  }

  // Waits until piece index's slot is in state: the stage before has
  // passed the piece on (or, for kFree, the piece that had the slot before
  // it has been written). False when the run stopped first.
  bool await(uint64_t index, State state) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return stopped_ || states_[slotOf(index)] == state; });
    return !stopped_;
  }

  // Puts piece index's slot in state and wakes the stage that waits for it.
  void pass(uint64_t index, State state) {
    {
      std::lock_guard lock(mutex_);
      states_[slotOf(index)] = state;
      if (state == State::kFree) {
        written_ = std::min(length_, offsetOf(index + 1));
      }
    }
    changed_.notify_all();
  }

  // Waits until at least every bytes more than from have been written,
  // and returns how many are. nullopt once the stream is written whole
  // before that, or the run stopped.
  std::optional<uint64_t> awaitWritten(uint64_t from, uint64_t every) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return stopped_ || written_ == length_ || written_ - from >= every;
    });
    if (stopped_ || written_ - from < every) return std::nullopt;
    return written_;
  }

  // A stage failed: every stage stops before its next piece.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  size_t slotOf(uint64_t index) const {
    return static_cast<size_t>(index % states_.size());
  }

  ByteBuffer buffer_;
  const size_t pieceSize_;
  const uint64_t length_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;  // Guarded by mutex_.
  uint64_t written_ = 0;       // Bytes written; guarded by mutex_.
  bool stopped_ = false;       // Guarded by mutex_.
};

namespace {

// One stage: takes every piece once it stands at ready, works on it, and
// passes it on as done; stops the ring when work fails.
template <typename Ring, typename Work>
void runStage(Ring& ring, typename Ring::State ready, typename Ring::State done,
              Work work) {
  for (uint64_t index = 0; index < ring.pieces(); ++index) {
    if (!ring.await(index, ready)) return;
    if (!work(ring.offsetOf(index), ring.piece(index))) {
      ring.stop();
      return;
    }
    ring.pass(index, done);
  }
}

// The flush stage: behind the writer, every flushEvery bytes, while the
// writer goes on.
template <typename Ring, typename Flush>
void runFlushStage(Ring& ring, uint64_t flushEvery, Flush flush) {
  uint64_t flushed = 0;
  for (std::optional<uint64_t> written = ring.awaitWritten(0, flushEvery);
       written; written = ring.awaitWritten(flushed, flushEvery)) {
    if (!flush(*written)) {
      ring.stop();
      return;
    }
    flushed = *written;
  }
}

}  // namespace

PiecePipeline::PiecePipeline(size_t pieceSize, size_t slots)
    : pieceSize_(pieceSize), slots_(slots) {
  assert(pieceSize > 0 && slots >= 2);
}

bool PiecePipeline::run(uint64_t length, const Stages& stages) {
  if (length <= pieceSize_) return runOnOneThread(length, stages);
  const uint64_t pieces = (length + pieceSize_ - 1) / pieceSize_;
  const auto slots = static_cast<size_t>(std::min<uint64_t>(slots_, pieces));
  std::optional<ByteBuffer> buffer = ByteBuffer::allocate(slots * pieceSize_);
  if (!buffer) return false;
  Ring ring(std::move(*buffer), pieceSize_, length);

  const auto read = [&](uint64_t offset, std::span<uint8_t> piece) {
    return stages.read(offset, piece);
  };
  const auto transform = [&](uint64_t, std::span<uint8_t> piece) {
    stages.transform(piece);
    return true;
  };
  const auto write = [&](uint64_t offset, std::span<uint8_t> piece) {
    return stages.write(offset, piece);
  };
  {
    // Declared after the ring, so that they are joined before it goes.
    JoinedThread writer, reader, flusher;
    // The writer starts first: until a piece is transformed it only waits,
    // so when the reader cannot start, no stage has been called yet and
    // the whole stream can go through one thread instead.
    if (!writer.start([&] {
          runStage(ring, Ring::State::kTransformed, Ring::State::kFree, write);
        })) {
      return runOnOneThread(length, stages);
    }
    if (!reader.start([&] {
          runStage(ring, Ring::State::kFree, Ring::State::kRead, read);
        })) {
      ring.stop();
      writer.join();
      return runOnOneThread(length, stages);
    }
    // Flushing is only an early start of what the caller's final flush
    // does anyway: without a thread for it, the run goes on.
    if (stages.flush && stages.flushEvery > 0) {
      flusher.start(
          [&] { runFlushStage(ring, stages.flushEvery, stages.flush); });
    }
    runStage(ring, Ring::State::kRead, Ring::State::kTransformed, transform);
  }
  return !ring.stopped();
}

bool PiecePipeline::runOnOneThread(uint64_t length, const Stages& stages) {
  std::optional<ByteBuffer> buffer = ByteBuffer::allocate(
      static_cast<size_t>(std::min<uint64_t>(length, pieceSize_)));
  if (!buffer) return false;
  for (uint64_t offset = 0; offset < length;) {
    const auto size =
        static_cast<size_t>(std::min<uint64_t>(length - offset, pieceSize_));
    const std::span<uint8_t> piece = buffer->bytes().first(size);
    if (!stages.read(offset, piece)) return false;
    stages.transform(piece);
    if (!stages.write(offset, piece)) return false;
    offset += size;
  }
  return true;
}

}  // namespace bookseal
