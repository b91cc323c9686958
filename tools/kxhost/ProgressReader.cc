#include "tools/kxhost/ProgressReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "base/RetryOnEintr.h"
#include "dispatch/ReadinessSource.h"
#include "dispatch/SerialQueue.h"
#include "tools/kxhost/HostKit.h"

namespace hostkit {
namespace {

namespace protocol = pagebook::protocol;

// One read takes what waits, within these bounds: lines are short, and a
// pipe holds 64 KiB unless its writer enlarged it.
constexpr size_t kMinRead = 4096;
constexpr size_t kMaxRead = 64 * 1024;
// A line longer than this is not a progress line; it is passed on in
// pieces of this size.
constexpr size_t kLongestLine = 64 * 1024;

// text split at single spaces.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t space = text.find(' ');
    parts.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return parts;
    text.remove_prefix(space + 1);
  }
}

// "DONE/TOTAL" in decimal digits only, done not beyond total.
bool parseFraction(std::string_view text, uint64_t* done, uint64_t* total) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, uint64_t* value) {
    if (digits.empty() || digits.size() > 20) return false;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), *value);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  return number(text.substr(0, slash), done) &&
         number(text.substr(slash + 1), total) && *done <= *total;
}

}  // namespace

std::optional<pagebook::Progress> parseProgressLine(std::string_view line) {
  // progress JOB STATE BYTES bytes FILES files
  const std::vector<std::string_view> part = words(line);
  if (part.size() != 7 || part[0] != protocol::kProgressWord ||
      (part[1] != protocol::kProgressPack &&
       part[1] != protocol::kProgressRestore) ||
      (part[2] != protocol::kProgressWorking &&
       part[2] != protocol::kProgressDone) ||
      part[4] != "bytes" || part[6] != "files") {
    return std::nullopt;
  }
  pagebook::Progress progress;
  if (!parseFraction(part[3], &progress.bytesDone, &progress.bytesTotal) ||
      !parseFraction(part[5], &progress.filesDone, &progress.filesTotal)) {
    return std::nullopt;
  }
  progress.done = part[2] == protocol::kProgressDone;
  return progress;
}

std::shared_ptr<ProgressReader> ProgressReader::start(base::UniqueFd output,
                                                      Handler handler) {
  const int fd = output.get();
  // Reads never wait: an event may be stale by the time it is handled.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return nullptr;
  }
  std::shared_ptr<ProgressReader> reader(
      new ProgressReader(std::move(output), std::move(handler)));
  reader->source_ = dispatch::ReadinessSource::create(
      fd, dispatch::SourceKind::kRead,
      dispatch::SerialQueue::create("pagebook.progress"));
  if (!reader->source_) return nullptr;
  // The handlers hold the reader until the source is cancelled, which
  // happens at the end of the output and nowhere else.
  reader->source_->setEventHandler(
      [reader](size_t waiting) { reader->read(waiting); });
  reader->source_->setCancelHandler([reader] { reader->finish(); });
  reader->source_->resume();
  return reader;
}

ProgressReader::ProgressReader(base::UniqueFd output, Handler handler)
    : output_(std::move(output)), handler_(std::move(handler)) {}

ProgressReader::~ProgressReader() = default;

std::optional<pagebook::Progress> ProgressReader::latest() {
  std::lock_guard lock(mutex_);
  return latest_;
}

void ProgressReader::waitForEnd() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return end_; });
}

void ProgressReader::read(size_t waiting) {
  std::string chunk(std::clamp(waiting, kMinRead, kMaxRead), '\0');
  const ssize_t count = base::retryOnEintr(
      [&] { return ::read(output_.get(), chunk.data(), chunk.size()); });
  if (count < 0 && errno == EAGAIN) return;
  if (count <= 0) {
    // The end, or an error that would repeat: what is left is passed on,
    // and reading stops.
    if (!partial_.empty()) take(std::exchange(partial_, std::string()));
    source_->cancel();
    return;
  }
  partial_.append(chunk.data(), static_cast<size_t>(count));
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos;
       start = end + 1) {
    take(std::string_view(partial_).substr(start, end + 1 - start));
  }
  partial_.erase(0, start);
  while (partial_.size() > kLongestLine) {
    take(std::string_view(partial_).substr(0, kLongestLine));
    partial_.erase(0, kLongestLine);
  }
}

void ProgressReader::take(std::string_view line) {
  const std::string_view text =
      line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  const std::optional<pagebook::Progress> progress = parseProgressLine(text);
  if (!progress) {
    // The host's standard output may be gone; the line is lost then, as it
    // would be had the program written it there itself.
    writeWithoutSigpipe(STDOUT_FILENO, line);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    latest_ = progress;
  }
  if (handler_) handler_(*progress);
}

void ProgressReader::finish() {
  output_.reset();
  {
    std::lock_guard lock(mutex_);
    end_ = true;
  }
  ended_.notify_all();
}

}  // namespace hostkit
