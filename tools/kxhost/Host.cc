#include "pagebook/Host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Process.h"
#include "base/RetryOnEintr.h"
#include "hostlink/DistributedNotificationCenter.h"
#include "hostlink/HostMessages.h"
#include "hostlink/RunningApplication.h"
#include "tools/kxhost/Addresses.h"
#include "tools/kxhost/HostKit.h"
#include "tools/kxhost/ProgressReader.h"

namespace pagebook {
namespace {

Ending endingOf(int wstatus) {
  Ending ending;
  ending.started = true;
  if (WIFEXITED(wstatus)) ending.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) ending.signal = WTERMSIG(wstatus);
  return ending;
}

Ending notStarted(std::string why) {
  Ending ending;
  ending.error = std::move(why);
  return ending;
}

// A started child whose end could not be learnt (the host ignores
// SIGCHLD, say); errno tells why.
Ending notWaitedFor() {
  Ending ending;
  ending.started = true;
  ending.error = std::string("cannot wait for it: ") + std::strerror(errno);
  return ending;
}

// How the program of a job (a SealJob's or a ResourceJob's state) ended:
// the ending recorded before, else the one a wait finds, recorded through
// the state. With a timeout, nothing while the program still runs.
template <typename JobState>
std::optional<Ending> waitForJob(
    JobState* state, std::optional<std::chrono::milliseconds> timeout) {
  if (!state) return notStarted("no job");
  {
    std::lock_guard lock(state->mutex);
    if (state->ending) return state->ending;
  }
  if (timeout) {
    const std::optional<int> wstatus = base::waitForExit(state->pid, *timeout);
    if (!wstatus) return std::nullopt;
    return state->recordEnding(endingOf(*wstatus));
  }
  const std::optional<int> wstatus = base::waitForExit(state->pid);
  return state->recordEnding(wstatus ? endingOf(*wstatus) : notWaitedFor());
}

// Starts program from the programs' folder; nothing, with the reason in
// *why, when it cannot be started.
std::optional<hostkit::Child> startChild(const char* program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& env,
                                         bool withInput, bool withOutput,
                                         const HostOptions& options,
                                         std::string* why) {
  const std::string path = hostkit::programPath(program, options.programFolder);
  std::optional<hostkit::Child> child =
      hostkit::startProgram(path, args, env, withInput, withOutput);
  if (!child) *why = "cannot start " + path + ": " + std::strerror(errno);
  return child;
}

std::string inSeconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s",
                std::chrono::duration<double>(duration).count());
  return text;
}

void setWhy(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
}

// The port message that names folder, within timeout. The ones before it
// that name another folder are taken and dropped: a confirmation of an
// earlier switch that came too late confirms nothing now.
std::optional<hostlink::PortMessage> confirmationOf(
    hostlink::PortMessages& ports, const std::string& folder,
    std::chrono::milliseconds timeout) {
  const hostlink::Clock::time_point deadline = hostlink::Clock::now() + timeout;
  for (;;) {
    std::optional<hostlink::PortMessage> message =
        ports.next(deadline - hostlink::Clock::now());
    if (!message || message->folder == folder) return message;
  }
}

// A program's exit status and what it means, in words.
struct StatusWords {
  int status;
  std::string_view words;
};

// The words for status in table; "unexpected status" for one it lacks.
std::string wordsFor(std::span<const StatusWords> table, int status) {
  for (const StatusWords& row : table) {
    if (row.status == status) return std::string(row.words);
  }
  return "unexpected status";
}

}  // namespace

std::string Ending::describe() const {
  if (status >= 0) return "exited with status " + std::to_string(status);
  if (signal != 0) return std::string("killed by signal ") + strsignal(signal);
  if (!error.empty()) return error;
  return "ended";
}

Ending seal(const std::string& source, const std::string& destination,
            const HostOptions& options) {
  return startSeal(source, destination, options).wait();
}

Ending unseal(const std::string& source, const std::string& destination,
              const HostOptions& options) {
  return startUnseal(source, destination, options).wait();
}

std::string describeSealStatus(int status) {
  static constexpr StatusWords kWords[] = {
      {protocol::kSealDone, "done"},
      {protocol::kSealTooFewArguments, "too few arguments"},
      {protocol::kSealNoSource, "no source there"},
      {protocol::kSealDestinationUnusable, "destination unusable"},
      {protocol::kSealFailed, "failed"},
  };
  return wordsFor(kWords, status);
}

// --- SealJob

struct SealJob::State {
  pid_t pid = -1;
  // bookseal's process descriptor: stop() signals it through this, and so
  // never another process that got its id once it was reaped.
  base::UniqueFd process;
  std::mutex mutex;
  bool stopSent = false;         // Guarded by mutex.
  std::optional<Ending> ending;  // Guarded by mutex.

  // How the job ended, recorded once.
  Ending recordEnding(Ending ended) {
    std::lock_guard lock(mutex);
    if (!ending) ending = std::move(ended);
    return *ending;
  }
};

SealJob::SealJob(std::unique_ptr<State> state) : state_(std::move(state)) {}
SealJob::SealJob(SealJob&& other) noexcept = default;

SealJob& SealJob::operator=(SealJob&& other) noexcept {
  if (this != &other) {
    // The job held before ends as a dropped one does.
    SealJob dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

SealJob::~SealJob() {
  if (!state_) return;
  stop();
  wait();
}

bool SealJob::started() const { return state_ && state_->pid > 0; }

pid_t SealJob::pid() const { return state_ ? state_->pid : -1; }

bool SealJob::stop() {
  if (!started()) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->stopSent) return true;
  if (state_->ending || !state_->process) return false;
  state_->stopSent = base::signalProcess(state_->process, SIGTERM);
  return state_->stopSent;
}

std::optional<Ending> SealJob::waitFor(std::chrono::milliseconds timeout) {
  return waitForJob(state_.get(), timeout);
}

Ending SealJob::wait() { return *waitForJob(state_.get(), std::nullopt); }

SealJob SealJob::start(const char* mode, const std::string& source,
                       const std::string& destination,
                       const HostOptions& options) {
  auto state = std::make_unique<State>();
  std::string why;
  const std::optional<hostkit::Child> child =
      startChild(protocol::kBooksealProgram, {mode, source, destination}, {},
                 false, false, options, &why);
  if (!child) {
    state->ending = notStarted(why);
    return SealJob(std::move(state));
  }
  state->pid = child->pid;
  // Not reaped yet: the descriptor is the child's.
  state->process = base::openProcess(child->pid);
  return SealJob(std::move(state));
}

SealJob startSeal(const std::string& source, const std::string& destination,
                  const HostOptions& options) {
  return SealJob::start(protocol::kSealMode, source, destination, options);
}

SealJob startUnseal(const std::string& source, const std::string& destination,
                    const HostOptions& options) {
  return SealJob::start(protocol::kUnsealMode, source, destination, options);
}

std::string describePackStatus(int status) {
  static constexpr StatusWords kWords[] = {
      {protocol::kPackDone, "done (or nothing to do)"},
      {protocol::kPackFailed, "failed or cancelled"},
  };
  return wordsFor(kWords, status);
}

// --- ResourceJob

struct ResourceJob::State {
  pid_t pid = -1;
  std::mutex mutex;
  // resbundle's standard input, until the cancel is sent or the job ends.
  base::UniqueFd input;          // Guarded by mutex.
  bool cancelSent = false;       // Guarded by mutex.
  std::optional<Ending> ending;  // Guarded by mutex.
  // resbundle's standard output, when progress was asked for.
  std::shared_ptr<hostkit::ProgressReader> output;

  // How the job ended, recorded once; the output is read to its end first,
  // so that the last progress line is in.
  Ending recordEnding(Ending ended) {
    if (output) output->waitForEnd();
    std::lock_guard lock(mutex);
    if (!ending) ending = std::move(ended);
    input.reset();
    return *ending;
  }
};

ResourceJob::ResourceJob(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
ResourceJob::ResourceJob(ResourceJob&& other) noexcept = default;

ResourceJob& ResourceJob::operator=(ResourceJob&& other) noexcept {
  if (this != &other) {
    // The job held before ends as a dropped one does.
    ResourceJob dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ResourceJob::~ResourceJob() {
  if (!state_) return;
  cancel();
  wait();
}

bool ResourceJob::started() const { return state_ && state_->pid > 0; }

pid_t ResourceJob::pid() const { return state_ ? state_->pid : -1; }

std::optional<Progress> ResourceJob::progress() const {
  if (!state_ || !state_->output) return std::nullopt;
  return state_->output->latest();
}

bool ResourceJob::cancel() {
  if (!started()) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelSent) return true;
  if (state_->ending || !state_->input) return false;
  state_->cancelSent = hostkit::writeWithoutSigpipe(state_->input.get(),
                                                    protocol::kCancelMessage);
  // End of input after the message: nothing can follow it into the same
  // read, where two messages would both be ignored.
  state_->input.reset();
  return state_->cancelSent;
}

std::optional<Ending> ResourceJob::waitFor(std::chrono::milliseconds timeout) {
  return waitForJob(state_.get(), timeout);
}

Ending ResourceJob::wait() { return *waitForJob(state_.get(), std::nullopt); }

ResourceJob ResourceJob::start(const char* mode, const std::string& hostFile,
                               const std::string& folder,
                               const HostOptions& options) {
  auto state = std::make_unique<State>();
  std::vector<std::string> env;
  if (options.progress) {
    env.push_back(std::string(protocol::kProgressVariable) + "=" +
                  protocol::kProgressWanted);
  }
  std::string why;
  std::optional<hostkit::Child> child =
      startChild(protocol::kResbundleProgram,
                 {mode, hostFile, protocol::kFolderSwitch, folder}, env, true,
                 options.progress, options, &why);
  if (!child) {
    state->ending = notStarted(why);
    return ResourceJob(std::move(state));
  }
  state->pid = child->pid;
  state->input = std::move(child->input);
  if (child->output) {
    // Without a reader the pipe is closed: resbundle's progress lines then
    // fail to be written, and the job goes on.
    state->output = hostkit::ProgressReader::start(std::move(child->output),
                                                   options.onProgress);
  }
  return ResourceJob(std::move(state));
}

ResourceJob pack(const std::string& hostFile, const std::string& folder,
                 const HostOptions& options) {
  return ResourceJob::start(protocol::kPackSwitch, hostFile, folder, options);
}

ResourceJob unpack(const std::string& hostFile, const std::string& folder,
                   const HostOptions& options) {
  return ResourceJob::start(protocol::kUnpackSwitch, hostFile, folder, options);
}

// --- Preview

struct Preview::Session {
  std::string pairKey = hostkit::newPairKey();
  // pagehost takes host messages from this sender object only.
  std::string hostIdentifier = hostlink::currentApplicationIdentifier();
  std::shared_ptr<hostlink::DistributedNotificationCenter> bus;
  hostlink::PortMessages ports;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string folder;
  std::string accessKey;

  ~Session() {
    // No port message may reach ports once it is gone.
    if (bus) bus->close();
  }
};

Preview::Preview(HostOptions options) : options_(std::move(options)) {}
Preview::Preview(Preview&& other) noexcept = default;

Preview& Preview::operator=(Preview&& other) noexcept {
  if (this != &other) {
    // The session held before ends as a dropped one does.
    Preview dropped(std::move(*this));
    options_ = std::move(other.options_);
    session_ = std::move(other.session_);
  }
  return *this;
}

Preview::~Preview() {
  if (running()) stop();
}

bool Preview::start(const std::string& folder, std::string* error) {
  if (!launch(folder, error)) return false;
  if (waitUntilServing(error)) return true;
  stop();
  return false;
}

bool Preview::launch(const std::string& folder, std::string* error) {
  if (running()) {
    setWhy(error, "already running");
    return false;
  }
  if (!options_.accessKey.empty() &&
      !protocol::isUsableAccessKey(options_.accessKey)) {
    setWhy(error, "the access key is not usable (" +
                      std::to_string(protocol::kAccessKeyShortest) + " to " +
                      std::to_string(protocol::kAccessKeyLongest) +
                      " letters, digits, \"-\" or \"_\")");
    return false;
  }
  auto session = std::make_unique<Session>();
  session->bus = hostlink::DistributedNotificationCenter::connectToSessionBus();
  if (!session->bus) {
    setWhy(error, "no session bus (DBUS_SESSION_BUS_ADDRESS)");
    return false;
  }
  // Subscribed before pagehost starts: its first message comes within
  // milliseconds of its launch.
  if (!session->ports.observe(*session->bus, session->pairKey,
                              std::string(protocol::kPagehostProgram))) {
    setWhy(error, "the session bus refused the subscription");
    return false;
  }
  std::vector<std::string> env{
      std::string(protocol::kHostIdentifierVariable) + "=" +
          session->hostIdentifier,
      std::string(protocol::kPairKeyVariable) + "=" + session->pairKey,
      std::string(protocol::kDocumentFolderVariable) + "=" + folder,
      std::string(protocol::kHostPidVariable) + "=" +
          std::to_string(::getpid())};
  if (options_.livePreview) {
    env.push_back(std::string(protocol::kLivePreviewVariable) + "=" +
                  protocol::kLivePreviewOn);
  }
  if (options_.caching || options_.livePreview) {
    env.push_back(std::string(protocol::kCachingVariable) + "=" +
                  protocol::kCachingOn);
  }
  if (!options_.accessKey.empty()) {
    env.push_back(std::string(protocol::kAccessKeyVariable) + "=" +
                  options_.accessKey);
  } else if (options_.privatePreview) {
    env.push_back(std::string(protocol::kPrivatePreviewVariable) + "=" +
                  protocol::kPrivatePreviewOn);
  }
  std::string why;
  const std::optional<hostkit::Child> child = startChild(
      protocol::kPagehostProgram, {}, env, false, false, options_, &why);
  if (!child) {
    setWhy(error, why);
    return false;
  }
  session->pid = child->pid;
  session_ = std::move(session);
  return true;
}

bool Preview::waitUntilServing(std::string* error) {
  if (!running()) {
    setWhy(error, "not running");
    return false;
  }
  const std::optional<hostlink::PortMessage> message =
      session_->ports.next(options_.portTimeout);
  if (!message) {
    setWhy(error, "no port message within " + inSeconds(options_.portTimeout));
    return false;
  }
  // A pagehost that serves everyone where the host asked for privacy
  // would show the book to the whole network.
  if (isPrivate() && !message->accessKey) {
    setWhy(error, "pagehost did not make the preview private");
    return false;
  }
  session_->port = static_cast<uint16_t>(message->port);
  session_->folder = message->folder.value_or("");
  session_->accessKey = message->accessKey.value_or("");
  return true;
}

bool Preview::isPrivate() const {
  return options_.privatePreview || !options_.accessKey.empty();
}

bool Preview::running() const { return session_ != nullptr; }

pid_t Preview::pid() const { return session_ ? session_->pid : -1; }

const std::string& Preview::pairKey() const {
  static const std::string none;
  return session_ ? session_->pairKey : none;
}

uint16_t Preview::port() const { return session_ ? session_->port : 0; }

std::string Preview::url() const {
  if (port() == 0) return "";
  return "http://127.0.0.1:" + std::to_string(port()) + "/";
}

std::vector<std::string> Preview::urls(const std::string& page) const {
  if (port() == 0) return {};
  return hostkit::previewURLs(port(), hostkit::publishedHostName(),
                              hostkit::interfaceAddresses(), page, accessKey());
}

const std::string& Preview::accessKey() const {
  static const std::string none;
  return session_ ? session_->accessKey : none;
}

const std::string& Preview::folder() const {
  static const std::string none;
  return session_ ? session_->folder : none;
}

bool Preview::switchFolder(const std::string& folder, std::string* error) {
  if (port() == 0) {
    setWhy(error, "not serving");
    return false;
  }
  const bool sent = hostlink::sendNewFolder(*session_->bus, session_->pairKey,
                                            session_->hostIdentifier, folder);
  const std::optional<hostlink::PortMessage> message =
      sent ? confirmationOf(session_->ports, folder, options_.portTimeout)
           : std::nullopt;
  if (!message) {
    setWhy(error, "the switch to " + folder + " was not confirmed");
    return false;
  }
  session_->port = static_cast<uint16_t>(message->port);
  session_->folder = message->folder.value_or("");
  if (message->accessKey) session_->accessKey = *message->accessKey;
  return true;
}

Ending Preview::stop() {
  if (!running()) return notStarted("not running");
  // The session ends here whatever happens: its bus closes on the way out.
  const std::unique_ptr<Session> session = std::move(session_);
  hostlink::sendExit(*session->bus, session->pairKey, session->hostIdentifier);
  std::optional<int> wstatus =
      base::waitForExit(session->pid, options_.exitTimeout);
  if (wstatus) return endingOf(*wstatus);
  ::kill(session->pid, SIGKILL);
  wstatus = base::waitForExit(session->pid);
  Ending ending;
  if (wstatus) {
    ending = endingOf(*wstatus);
  } else {
    ending.started = true;
    ending.signal = SIGKILL;
  }
  ending.killed = true;
  return ending;
}

}  // namespace pagebook
