/*
 * Builds and writes the progress lines. start() sets a repeating timer on a private serial queue
 * that calls tick(), which reads the pack core's figures and writes a line when they changed or a
 * heartbeat is due. finish() runs synchronously on that same queue, so cancelling the timer and
 * writing the done line cannot interleave with a tick. written_, last_ and lastAt_ are touched
 * only on that queue.
 */
#include "resbundle/KXProgressReporter.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"
#include "pagebook/HostProtocol.h"

namespace protocol = pagebook::protocol;

bool KXProgressReporter::isRequested(const char* value) {
  return value != nullptr && std::strcmp(value, protocol::kProgressWanted) == 0;
}

bool KXProgressReporter::isRequestedByEnvironment() {
  return isRequested(std::getenv(protocol::kProgressVariable));
}

std::string KXProgressReporter::line(Job job, bool done,
                                     const PackProgressFigures& figures) {
  char text[160];
  // snprintf never writes past the 160-byte buffer; a longer line would be cut short.
  std::snprintf(
      text, sizeof text,
      "%s %s %s %" PRIu64 "/%" PRIu64 " bytes %" PRIu64 "/%" PRIu64 " files\n",
      protocol::kProgressWord,
      job == Job::kPack ? protocol::kProgressPack : protocol::kProgressRestore,
      done ? protocol::kProgressDone : protocol::kProgressWorking,
      figures.bytesDone, figures.bytesTotal, figures.filesDone,
      figures.filesTotal);
  return text;
}

KXProgressReporter::KXProgressReporter(Job job, std::FILE* out)
    : job_(job),
      out_(out),
      queue_(dispatch::SerialQueue::create("resbundle.progress")) {}

KXProgressReporter::~KXProgressReporter() {
  if (timer_) timer_->cancel();
}

void KXProgressReporter::start() {
  // The task captures this, so the timer must be cancelled, by finish() or the destructor, before
  // the reporter goes away.
  timer_ = dispatch::Timer::repeating(kTick, queue_, [this] { tick(); });
}

void KXProgressReporter::finish(bool succeeded) {
  queue_->sync([&] {
    // On the timer's queue: no tick runs after this.
    if (timer_) timer_->cancel();
    // Figures are read after the job ended, so the done line carries the final totals.
    if (succeeded) write(true, PackProgress::figures());
  });
}

void KXProgressReporter::tick() {
  const PackProgressFigures figures = PackProgress::figures();
  if (!figures.started) return;
  const auto now = std::chrono::steady_clock::now();
  // Same figures as the last line, written 400 ms ago: skipped; once a full second has passed, the
  // same figures are written again as a heartbeat.
  if (written_ && figures == last_ && now - lastAt_ < kHeartbeat) return;
  write(false, figures);
  lastAt_ = now;
}

void KXProgressReporter::write(bool done, const PackProgressFigures& figures) {
  // A host that stopped reading fails the write; the job goes on.
  std::fputs(line(job_, done, figures).c_str(), out_);
  std::fflush(out_);
  // Set even when the write failed, so a failed line still spaces out the next one.
  written_ = true;
  last_ = figures;
}
