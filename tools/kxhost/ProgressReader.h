// ProgressReader: the host kit's end of a resbundle's standard output when
// the host asked for progress (HostOptions::progress). It keeps the latest
// progress line (pagebook/HostProtocol.h gives their form) and hands each
// new one to the host's handler; every other line is passed on to the
// host's own standard output as it came, in order, where the program would
// have written it without the kit.
//
// Threads: the output is read by a readiness source on a serial queue of
// the reader's own ("pagebook.progress"), one read per event; the handler
// runs there, one call at a time, in the order of the lines. latest() and
// waitForEnd() may be called from any other thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"
#include "pagebook/Host.h"

namespace dispatch {
class ReadinessSource;
}  // namespace dispatch

namespace hostkit {

// The figures of one progress line, or nothing when line (without its line
// break) is not one.
std::optional<pagebook::Progress> parseProgressLine(std::string_view line);

class ProgressReader : public std::enable_shared_from_this<ProgressReader> {
 public:
  using Handler = std::function<void(const pagebook::Progress&)>;

  // Reads output, which it owns from now on, until its end, and calls
  // handler (when set) with each progress line. nullptr when output cannot
  // be watched; it is closed then.
  static std::shared_ptr<ProgressReader> start(base::UniqueFd output,
                                               Handler handler);
  ~ProgressReader();
  ProgressReader(const ProgressReader&) = delete;
  ProgressReader& operator=(const ProgressReader&) = delete;

  // The figures of the latest progress line, or nothing before the first.
  std::optional<pagebook::Progress> latest();

  // Returns once the output has ended (every process that could write to
  // it has closed it) and every line before the end has been handled.
  // Requires: not called from the handler.
  void waitForEnd();

 private:
  ProgressReader(base::UniqueFd output, Handler handler);
  // On the reader's queue.
  void read(size_t waiting);
  void take(std::string_view line);
  void finish();

  base::UniqueFd output_;
  Handler handler_;
  std::shared_ptr<dispatch::ReadinessSource> source_;
  std::string partial_;  // The start of a line still to be completed.

  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<pagebook::Progress> latest_;  // Guarded by mutex_.
  bool end_ = false;                          // Guarded by mutex_.
};

}  // namespace hostkit
