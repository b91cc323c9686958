// Host: the host kit, what an application that embeds the book helpers
// (the host) calls to drive them. bookseal seals and unseals a book file,
// resbundle packs a resource folder into a host file and restores it, and
// pagehost previews a book folder over HTTP on a local port. Each program
// runs as a child process of the host, started with its command line or
// environment (pagebook/HostProtocol.h); nothing of theirs runs inside the
// host.
//
//   pkg-config --cflags --libs pagebook-host    # a static library, C++20
//
// Where the programs are: HostOptions::programFolder when it is given, else
// beside the host's own executable, else on PATH.
//
// Processes: the kit reaps its children with waitpid, so the host must not
// ignore SIGCHLD; each child runs in a process group of its own, so a
// Ctrl-C meant for the host does not reach it. The kit never raises
// SIGPIPE in the host.
//
// Threads: the functions may be called from any thread. A ResourceJob or a
// Preview is used from one thread at a time, except ResourceJob::cancel and
// ResourceJob::progress, which may be called while another thread waits for
// the job. The kit's own threads run only the progress handler
// (HostOptions::onProgress).
//
// Failures are values: an Ending or a false result with the reason in
// words; nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pagebook/HostProtocol.h"

namespace pagebook {

// How far a resource job has come: the figures of resbundle's latest
// progress line (protocol::kProgressVariable tells what they count).
struct Progress {
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  uint64_t filesDone = 0;
  uint64_t filesTotal = 0;
  // The job's last line: it succeeded, and everything is done.
  bool done = false;
};

struct HostOptions {
  // The folder that holds bookseal, resbundle and pagehost; empty: beside
  // the host's executable, else on PATH.
  std::string programFolder;
  // How long Preview waits for pagehost's port message after starting it
  // or asking it to switch folders.
  std::chrono::milliseconds portTimeout = std::chrono::seconds(10);
  // How long Preview::stop waits for pagehost to quit before it kills it.
  std::chrono::milliseconds exitTimeout = std::chrono::seconds(5);
  // pack and unpack: ask resbundle for its progress (ResourceJob::progress).
  // Its standard output then comes to the kit, which passes every line
  // that is not progress on to the host's own. Off: resbundle writes to
  // the host's standard output, and nothing of progress.
  bool progress = false;
  // With progress: called with the figures of each progress line, in
  // order, one call at a time, on a thread of the kit's (never the
  // host's); the last call of a job that succeeded has done set. It must
  // not wait for the job. At most a few calls a second, so drawing in it
  // is fine.
  std::function<void(const Progress&)> onProgress;
  // Preview only: pagehost also serves the live preview below
  // protocol::kLivePreviewPath, a page that shows the book and reloads it
  // whenever a file of the served folder changes. Off: pagehost answers
  // exactly as without the option.
  bool livePreview = false;
  // Preview only: file responses carry validators (ETag, Last-Modified,
  // Cache-Control: no-cache), so that a browser asks again every time and
  // an unchanged file costs a 304, and text goes out compressed where the
  // browser accepts it (protocol::kCachingVariable). Always on with
  // livePreview. Off: pagehost answers exactly as without the option.
  bool caching = false;
  // Preview only: a private preview (protocol::kPrivatePreviewVariable).
  // A device on the network is served only once it has opened one of
  // Preview::urls(), which carry the access key; this machine needs none.
  // pagehost draws a new key at each start. Off, with accessKey empty:
  // pagehost answers every device exactly as without the option.
  bool privatePreview = false;
  // Preview only: the access key of a private preview, chosen by the host
  // so that a code it showed stays good across restarts
  // (protocol::kAccessKeyVariable; protocol::isUsableAccessKey says which
  // keys are usable). A key makes the preview private. Empty: a key drawn
  // by pagehost when privatePreview is set.
  std::string accessKey;
};

// How a child program ended.
struct Ending {
  // False when the program could not be started at all (error says why).
  bool started = false;
  // Its exit status (0 to 255) when it exited, else -1.
  int status = -1;
  // The signal that ended it, else 0.
  int signal = 0;
  // True when the kit killed it (pagehost that did not quit when asked).
  bool killed = false;
  // Why it could not be started or waited for; empty otherwise.
  std::string error;

  // "exited with status N", "killed by signal NAME", or the error.
  std::string describe() const;
};

// --- bookseal: one job, and its exit status.

// Seals the book file source into destination (bookseal -e) and returns
// once bookseal has ended. Done when the status is protocol::kSealDone; a
// destination that existed is replaced, its missing folders are created.
Ending seal(const std::string& source, const std::string& destination,
            const HostOptions& options = {});
// Unseals the sealed file source into destination (bookseal -d).
Ending unseal(const std::string& source, const std::string& destination,
              const HostOptions& options = {});
// What a status of bookseal means, in words ("done", "no source there",
// ...; "unexpected status" for one it never gives).
std::string describeSealStatus(int status);

// seal and unseal, started: bookseal works while the host goes on, and the
// host may end it before it is done. Move-only. Destroying a job that
// still runs ends it and waits for its end.
class SealJob {
 public:
  SealJob(SealJob&& other) noexcept;
  SealJob& operator=(SealJob&& other) noexcept;
  ~SealJob();

  // Whether bookseal was started; when not, wait() tells why.
  bool started() const;
  // Its process id, or -1.
  pid_t pid() const;

  // Ends bookseal (SIGTERM): it takes no cancel message, and it writes the
  // destination whole or not at all, so an ended job leaves none (bookseal
  // removes a destination that was there before it starts to work). True
  // when the signal was sent now or by an earlier call; false when the job
  // had already ended or never started. May be called from any thread,
  // also while another one waits.
  bool stop();

  // How the job ended, waiting at most timeout; nothing while it still
  // runs. Once it has ended, every call returns the same ending.
  std::optional<Ending> waitFor(std::chrono::milliseconds timeout);
  // How the job ended, waiting as long as it takes.
  Ending wait();

 private:
  friend SealJob startSeal(const std::string&, const std::string&,
                           const HostOptions&);
  friend SealJob startUnseal(const std::string&, const std::string&,
                             const HostOptions&);
  struct State;
  static SealJob start(const char* mode, const std::string& source,
                       const std::string& destination,
                       const HostOptions& options);
  explicit SealJob(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts sealing source into destination, as seal does.
SealJob startSeal(const std::string& source, const std::string& destination,
                  const HostOptions& options = {});
// Starts unsealing source into destination, as unseal does.
SealJob startUnseal(const std::string& source, const std::string& destination,
                    const HostOptions& options = {});

// --- resbundle: one job that runs until it ends or is cancelled.

// A running resbundle, and the handle to cancel it. Move-only. Destroying
// a job that still runs cancels it and waits for its end.
class ResourceJob {
 public:
  ResourceJob(ResourceJob&& other) noexcept;
  ResourceJob& operator=(ResourceJob&& other) noexcept;
  ~ResourceJob();

  // Whether resbundle was started; when not, wait() tells why.
  bool started() const;
  // Its process id, or -1.
  pid_t pid() const;

  // The figures of resbundle's latest progress line: nothing for a job
  // started without HostOptions::progress, and nothing yet before the
  // first line (a pack's comes after its scan of the folder). Once wait()
  // or waitFor has returned the ending, it holds the job's last line, and
  // done tells whether the job did all its work. May be called from any
  // thread.
  std::optional<Progress> progress() const;

  // Asks resbundle to stop (the cancel message on its standard input).
  // A cancelled pack leaves the host file as it was and ends with
  // protocol::kPackFailed; a cancelled restore leaves what it had restored.
  // True when the message was delivered now or by an earlier call (it is
  // sent once: two messages in one read would cancel nothing); false when
  // the job had already ended or never started. May be called from any
  // thread, also while another one waits.
  bool cancel();

  // How the job ended, waiting at most timeout; nothing while it still
  // runs. Once it has ended, every call returns the same ending.
  std::optional<Ending> waitFor(std::chrono::milliseconds timeout);
  // How the job ended, waiting as long as it takes.
  Ending wait();

 private:
  friend ResourceJob pack(const std::string&, const std::string&,
                          const HostOptions&);
  friend ResourceJob unpack(const std::string&, const std::string&,
                            const HostOptions&);
  struct State;
  static ResourceJob start(const char* mode, const std::string& hostFile,
                           const std::string& folder,
                           const HostOptions& options);
  explicit ResourceJob(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts packing folder into the existing file hostFile (resbundle -p
// HOSTFILE -f FOLDER; a pack already there is merged into). The file is
// replaced atomically when the job is done (status protocol::kPackDone).
ResourceJob pack(const std::string& hostFile, const std::string& folder,
                 const HostOptions& options = {});
// Starts restoring the pack of hostFile into folder (resbundle -u HOSTFILE
// -f FOLDER), which is emptied first.
ResourceJob unpack(const std::string& hostFile, const std::string& folder,
                   const HostOptions& options = {});
// What a status of resbundle means, in words.
std::string describePackStatus(int status);

// --- pagehost: a preview session.

// One pagehost serving a folder for this host, spoken to over the user's
// session bus (DBUS_SESSION_BUS_ADDRESS). Move-only. Destroying a session
// that still runs stops it. pagehost also quits by itself within about
// 2 seconds once the host process is gone.
class Preview {
 public:
  explicit Preview(HostOptions options = {});
  Preview(Preview&& other) noexcept;
  Preview& operator=(Preview&& other) noexcept;
  ~Preview();

  // Starts pagehost on folder and waits for its port message: true once it
  // serves, and url() says where. False with the reason in *error (when
  // given); a pagehost that was started is stopped again. A private
  // preview fails when HostOptions::accessKey is not usable (before
  // anything starts) and when pagehost's port message carries no key.
  // Requires: not running.
  bool start(const std::string& folder, std::string* error = nullptr);

  // The two halves of start, for a host that shows the launch before the
  // server answers. launch subscribes to pagehost's messages, then starts
  // it; waitUntilServing waits for the port message. After a failed
  // waitUntilServing, pagehost still runs until stop().
  bool launch(const std::string& folder, std::string* error = nullptr);
  bool waitUntilServing(std::string* error = nullptr);

  // Launched and not stopped yet.
  bool running() const;
  pid_t pid() const;
  // The text that names this host and this child in their messages.
  const std::string& pairKey() const;
  // Where pagehost serves (0 and empty until its port message arrived):
  // every interface, so the loopback address always reaches it.
  uint16_t port() const;
  std::string url() const;
  // Every URL that opens page (an absolute path, such as
  // protocol::kLivePreviewPath) of the preview, for a device on the network
  // too: "http://NAME.local:PORT/" when an Avahi daemon publishes this
  // machine's name, then each IPv4 address, each IPv6 address a browser
  // can open (in brackets; link-local ones are left out, as a URL cannot
  // carry their zone), then the loopback addresses. In a private preview
  // every URL but the loopback ones carries the access key
  // ("?pagehost-key=KEY", protocol::kAccessKeyParameter), which the
  // device's browser exchanges for a cookie on its first request. Asks the
  // system each time: its interfaces, and the daemon on the system bus once,
  // waiting 0.5 s at most for a daemon that does not answer (one that is not
  // there answers at once). Empty until the port message arrived.
  std::vector<std::string> urls(const std::string& page = "/") const;
  // The access key of a private preview, as pagehost confirmed it; empty
  // for an open one, and until the port message arrived.
  const std::string& accessKey() const;
  // The folder served, as pagehost confirmed it.
  const std::string& folder() const;

  // Asks pagehost to serve folder instead and waits for its confirmation
  // (a port message naming the new folder; the port stays the same). False
  // with the reason when no confirmation came; pagehost then serves the
  // folder it served before or, when the new start failed, nothing.
  // Requires: serving.
  bool switchFolder(const std::string& folder, std::string* error = nullptr);

  // Asks pagehost to quit and waits for it (HostOptions::exitTimeout, then
  // it is killed: Ending::killed). Once stopped, the session can start
  // again.
  Ending stop();

 private:
  struct Session;
  // Whether the options ask for a private preview.
  bool isPrivate() const;
  HostOptions options_;
  std::unique_ptr<Session> session_;
};

}  // namespace pagebook
