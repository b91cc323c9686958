// PiecePipeline: passes a stream of bytes through three stages, reading,
// transforming and writing, a piece at a time, with each stage on a thread
// of its own, so that the next piece is read and the last one written
// while this one is transformed. The sealing tool runs its cipher so, and
// the disk and the cipher work at the same time.
//
// Pieces go round a ring of buffers (slots): the reader fills a free slot,
// the transformer changes it in place, the writer empties it, each stage
// taking the pieces in the stream's order, and a slot is filled again only
// once its piece has been written. Memory is slots x pieceSize, whatever
// the stream's length. Every piece is pieceSize bytes long but the last,
// which may be shorter.
//
// Threads: the transformer runs on the thread that calls run(); the reader
// and the writer (and the flusher, when there is one) on threads of the
// pipeline's own, which run() starts and joins before it returns. Each stage
// function is only ever called on its stage's thread, one piece at a time, in
// order; what a stage leaves in a piece is seen by the next stage. Where the
// system refuses the reader's or the writer's thread, or the stream is a
// single piece, run() calls every stage itself, on the calling thread,
// piece after piece: the same calls in the same order per stage, and no
// flush. When only the flusher's thread cannot be had, the run goes on
// without flushes.
//
// Failures: a stage that returns false stops the run. The other stages
// stop before their next piece (one already begun is finished), and run()
// returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace bookseal {

class PiecePipeline {
 public:
  struct Stages {
    // Fills piece with the stream's bytes from offset on; false fails the
    // run. Called for every piece, in order.
    std::function<bool(uint64_t offset, std::span<uint8_t> piece)> read;
    // Changes the piece in place; cannot fail.
    std::function<void(std::span<uint8_t> piece)> transform;
    // Writes the piece, the stream's bytes from offset on; false fails the
    // run.
    std::function<bool(uint64_t offset, std::span<const uint8_t> piece)> write;
    // Optional: makes the first `written` bytes durable while later ones
    // are written, whenever at least flushEvery bytes more have been
    // written since its last call (never for the stream's end: that is the
    // caller's); false fails the run. On a fourth thread, when it can be
    // had; called one at a time, at the same time as write.
    std::function<bool(uint64_t written)> flush;
    uint64_t flushEvery = 0;
  };

  // A pipeline of slots buffers of pieceSize bytes each.
  // Requires: pieceSize > 0, slots >= 2.
  PiecePipeline(size_t pieceSize, size_t slots);

  // Passes length bytes through the stages. True when every piece was
  // read, transformed and written; false when a stage failed or the
  // buffers could not be had (no stage is called then).
  bool run(uint64_t length, const Stages& stages);

 private:
  class Ring;

  bool runOnOneThread(uint64_t length, const Stages& stages);

  const size_t pieceSize_;
  const size_t slots_;
};

}  // namespace bookseal
