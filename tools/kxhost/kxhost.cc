// kxhost: a small host, the way an authoring application drives the three
// helper programs, built on the host kit's public interface
// (pagebook/Host.h). For integrators (the kit at work; examples/host/ is
// the shortest host), for our own end-to-end tests and for the demo.
//
//   kxhost [--bin DIR] seal SOURCE DESTINATION
//   kxhost [--bin DIR] unseal SOURCE DESTINATION
//   kxhost [--bin DIR] pack HOSTFILE FOLDER [--cancel-after SECONDS]
//   kxhost [--bin DIR] unpack HOSTFILE FOLDER
//   kxhost [--bin DIR] serve FOLDER [--live] [--private | --key KEY] [--qr]
//                       [--fetch PATH | --run COMMAND]...
//                       [--switch FOLDER2 [--fetch PATH | --run COMMAND]...]
//                       [--keep]
//
// Each step prints one line. pack and unpack ask resbundle for its progress
// and show it on standard error: a bar with the rate and the time left,
// redrawn in place, when standard error is a terminal, else a plain line
// a second and one at the end. serve starts pagehost with the four
// environment variables and this process as the host, waits for the port
// message on the session bus, prints the URL and below it every address a
// device on the network can open (the live preview's page with --live; the
// first of them as a QR code with --qr; with --private or --key the
// preview is private and those addresses carry its key), fetches PATH
// (once per --fetch, after the start or after the switch that precedes
// it), switches the folder, then asks pagehost to exit (with --keep only
// after Ctrl-C) and reports how it ended. --run runs COMMAND through the
// shell at its place among the fetches, with KX_URL set to the served URL,
// so that any client can be tried (the demo's curl); it must exit with
// status 0.
//
// The programs are looked up in --bin DIR, else beside kxhost itself (an
// installed prefix's bin/), else where a build tree keeps them, else on
// PATH. The session bus is the one of DBUS_SESSION_BUS_ADDRESS.
//
// Ctrl-C during seal, unseal, pack or unpack stops the job the way its
// program allows: resbundle gets the cancel message, bookseal (which takes
// none) is ended; kxhost waits for it and says so. A second Ctrl-C kills
// the program. Either way the output is whole or not there.
//
// Exit status: 0 when every step did what a host expects, 1 otherwise,
// 2 for a wrong command line, 130 when Ctrl-C stopped a job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Process.h"
#include "base/RetryOnEintr.h"
#include "base/UniqueFd.h"
#include "pagebook/Host.h"
#include "tools/kxhost/HostKit.h"
#include "tools/kxhost/TerminalQR.h"

namespace {

using Clock = std::chrono::steady_clock;

pagebook::HostOptions hostOptions;

// The exit status of a job that Ctrl-C stopped: 128 + SIGINT, as a shell
// reports a program that Ctrl-C ended.
constexpr int kInterrupted = 128 + SIGINT;

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += " " + a;
  return text;
}

// --- bookseal and resbundle: a command line in, an exit status out.

constexpr const char* kByteUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};

// The unit in which bytes reads best: the largest that leaves at least 1.
size_t unitFor(double bytes) {
  size_t unit = 0;
  for (; bytes >= 1024 && unit + 1 < std::size(kByteUnits); bytes /= 1024) {
    ++unit;
  }
  return unit;
}

// bytes in unit, without the unit's name: "812", "3.4".
std::string inUnit(double bytes, size_t unit) {
  for (size_t i = 0; i < unit; ++i) bytes /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f" : "%.1f", bytes);
  return text;
}

// A number of bytes for people: "812 B", "3.4 MiB".
std::string inUnits(double bytes) {
  const size_t unit = unitFor(bytes);
  return inUnit(bytes, unit) + " " + kByteUnits[unit];
}

// Seconds as "M:SS", or "H:MM:SS" from an hour on.
std::string inClock(double seconds) {
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// resbundle's progress on standard error. On a terminal, one line redrawn
// in place, its bar as wide as the terminal leaves room for:
//   pack [##########..........]  50% 8.0/16.0 MiB, 1/2 files, 4.1 MiB/s,
//   0:02 left
// elsewhere the same without the bar, a line a second and the last one.
// The rate is measured from the first figures, so the scan before them
// does not count; until some time has passed it is not shown.
class ProgressDisplay {
 public:
  static constexpr size_t kWidestBar = 30;
  static constexpr size_t kNarrowestBar = 8;
  // Room kept for the figures beside the bar, so that the bar keeps its
  // width while they grow and shrink; longer ones are cut at the end.
  static constexpr size_t kFiguresRoom = 54;
  static constexpr std::chrono::seconds kLineEvery{1};

  ProgressDisplay(const char* job, bool terminal)
      : job_(job), terminal_(terminal) {}

  // With each figure, on the kit's thread; calls never overlap.
  void show(const pagebook::Progress& progress) {
    const auto now = Clock::now();
    if (!first_) {
      first_ = progress;
      firstAt_ = now;
    }
    if (!terminal_ && !progress.done && shown_ &&
        now - lastLineAt_ < kLineEvery) {
      return;
    }
    const std::string figures = describe(progress, now);
    if (terminal_) {
      // Back to the start of the line, the new text, the rest cleared.
      std::fprintf(stderr, "\r%s\033[K", barLine(progress, figures).c_str());
    } else {
      std::fprintf(stderr, "%s %s\n", job_, figures.c_str());
    }
    std::fflush(stderr);
    shown_ = true;
    lastLineAt_ = now;
  }

  // After the job has ended (no call of show follows): a bar gets its line
  // break.
  void end() {
    if (terminal_ && shown_) std::fputs("\n", stderr);
  }

 private:
  // The columns of the terminal on standard error.
  static size_t terminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
      return 80;
    }
    return size.ws_col;
  }

  static double fractionOf(const pagebook::Progress& progress) {
    if (progress.bytesTotal == 0) return progress.done ? 1.0 : 0.0;
    return static_cast<double>(progress.bytesDone) /
           static_cast<double>(progress.bytesTotal);
  }

  // The job, the bar and figures within the terminal's width, short of its
  // last column: a line that wrapped would not be redrawn in place.
  std::string barLine(const pagebook::Progress& progress,
                      const std::string& figures) const {
    std::string line = std::string(job_) + " ";
    const size_t width = terminalWidth() - 1;
    // The bar takes what the job, its brackets and a space after it, and
    // the figures' room leave.
    const size_t taken = line.size() + 3 + kFiguresRoom;
    const size_t bar = std::min(kWidestBar, width - std::min(width, taken));
    if (bar >= kNarrowestBar) {
      const auto filled = static_cast<size_t>(fractionOf(progress) * bar);
      line += "[" + std::string(filled, '#') + std::string(bar - filled, '.') +
              "] ";
    }
    line += figures;
    line.resize(std::min(line.size(), width));
    return line;
  }

  // " 50% 8.0/16.0 MiB, 1/2 files", then the rate and the time left, or
  // "done".
  std::string describe(const pagebook::Progress& progress,
                       Clock::time_point now) const {
    const auto total = static_cast<double>(progress.bytesTotal);
    const size_t unit = unitFor(total);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%3.0f%% %s/%s %s, %" PRIu64 "/%" PRIu64 " files",
                  fractionOf(progress) * 100,
                  inUnit(static_cast<double>(progress.bytesDone), unit).c_str(),
                  inUnit(total, unit).c_str(), kByteUnits[unit],
                  progress.filesDone, progress.filesTotal);
    const std::string figures = text;
    if (progress.done) return figures + ", done";
    const double seconds =
        std::chrono::duration<double>(now - firstAt_).count();
    const double bytes =
        static_cast<double>(progress.bytesDone - first_->bytesDone);
    // A rate measured over less than this says little.
    constexpr double kShortest = 0.5;
    if (seconds < kShortest || bytes <= 0) return figures;
    const double rate = bytes / seconds;
    const double left =
        static_cast<double>(progress.bytesTotal - progress.bytesDone) / rate;
    return figures + ", " + inUnits(rate) + "/s, " + inClock(left) + " left";
  }

  const char* job_;
  const bool terminal_;
  std::optional<pagebook::Progress> first_;
  Clock::time_point firstAt_;
  bool shown_ = false;
  Clock::time_point lastLineAt_;
};

// What Ctrl-C did to a job while kxhost waited for it.
enum class Interrupted { kNo, kAsked, kKilled };

// Waits for the child pid of a job to end, and leaves it to the job to
// reap. The first Ctrl-C calls ask, the job's own way to stop; the next one
// kills the child.
Interrupted waitWatchingCtrlC(pid_t pid, const std::function<void()>& ask);

int runBookseal(bool sealing, const std::string& source,
                const std::string& destination) {
  pagebook::SealJob job =
      sealing ? pagebook::startSeal(source, destination, hostOptions)
              : pagebook::startUnseal(source, destination, hostOptions);
  const Interrupted interrupted =
      job.started() ? waitWatchingCtrlC(job.pid(), [&job] { job.stop(); })
                    : Interrupted::kNo;
  const pagebook::Ending ending = job.wait();
  if (!ending.started) {
    std::printf("bookseal: %s\n", ending.error.c_str());
    return 1;
  }
  const std::vector<std::string> args{
      sealing ? pagebook::protocol::kSealMode : pagebook::protocol::kUnsealMode,
      source, destination};
  if (interrupted != Interrupted::kNo && ending.signal != 0) {
    std::printf("bookseal%s: stopped by Ctrl-C (%s)\n", joined(args).c_str(),
                ending.describe().c_str());
    return kInterrupted;
  }
  std::printf("bookseal%s: %s (exit status %d)\n", joined(args).c_str(),
              pagebook::describeSealStatus(ending.status).c_str(),
              ending.status);
  return ending.status == pagebook::protocol::kSealDone ? 0 : 1;
}

int runResbundle(bool packing, const std::string& hostFile,
                 const std::string& folder,
                 std::optional<double> cancelAfterSeconds) {
  ProgressDisplay display(packing ? "pack" : "unpack", ::isatty(STDERR_FILENO));
  pagebook::HostOptions options = hostOptions;
  options.progress = true;
  options.onProgress = [&display](const pagebook::Progress& progress) {
    display.show(progress);
  };
  pagebook::ResourceJob job = packing
                                  ? pagebook::pack(hostFile, folder, options)
                                  : pagebook::unpack(hostFile, folder, options);
  if (!job.started()) {
    std::printf("resbundle: %s\n", job.wait().error.c_str());
    return 1;
  }
  const std::vector<std::string> args{
      packing ? pagebook::protocol::kPackSwitch
              : pagebook::protocol::kUnpackSwitch,
      hostFile, pagebook::protocol::kFolderSwitch, folder};
  bool cancelled = false;
  if (cancelAfterSeconds) {
    const std::optional<pagebook::Ending> early =
        job.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(*cancelAfterSeconds)));
    if (early) {
      display.end();
      std::printf("resbundle%s: %s before the cancel (exit status %d)\n",
                  joined(args).c_str(),
                  pagebook::describePackStatus(early->status).c_str(),
                  early->status);
      return early->status == pagebook::protocol::kPackDone ? 0 : 1;
    }
    cancelled = job.cancel();
  }
  const Interrupted interrupted =
      waitWatchingCtrlC(job.pid(), [&job] { job.cancel(); });
  const pagebook::Ending ending = job.wait();
  display.end();
  if (interrupted == Interrupted::kKilled && ending.signal != 0) {
    std::printf("resbundle%s: killed by a second Ctrl-C (%s)\n",
                joined(args).c_str(), ending.describe().c_str());
    return kInterrupted;
  }
  const bool done = ending.status == pagebook::protocol::kPackDone;
  const char* cancel = cancelled ? "cancel sent; " : "";
  if (interrupted != Interrupted::kNo) {
    cancel =
        done ? "done before Ctrl-C could cancel it; " : "cancelled by Ctrl-C; ";
  }
  std::printf("resbundle%s: %s%s (exit status %d)\n", joined(args).c_str(),
              cancel, pagebook::describePackStatus(ending.status).c_str(),
              ending.status);
  if (interrupted != Interrupted::kNo) return done ? 0 : kInterrupted;
  const int expected = cancelled ? pagebook::protocol::kPackFailed
                                 : pagebook::protocol::kPackDone;
  return ending.status == expected ? 0 : 1;
}

// --- pagehost: environment in, messages both ways on the session bus.

// Ctrl-C while serving. The handler may run on any thread of the process
// (the kit's threads among them) and at any moment, also before serve
// starts to wait for it: it only writes a byte into a pipe, which keeps it
// until serve reads it. Calls it interrupts go on (SA_RESTART), so a fetch
// in progress is not cut short.
class Interruption {
 public:
  // Installs the handler; false when the pipe cannot be made.
  bool install() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    readEnd_.reset(ends[0]);
    writeEnd_ = ends[1];
    struct sigaction onInterrupt {};
    onInterrupt.sa_handler = [](int) {
      const int savedErrno = errno;
      const char byte = 1;
      // A full pipe already holds an interruption.
      [[maybe_unused]] const ssize_t written = ::write(writeEnd_, &byte, 1);
      errno = savedErrno;
    };
    onInterrupt.sa_flags = SA_RESTART;
    sigemptyset(&onInterrupt.sa_mask);
    return ::sigaction(SIGINT, &onInterrupt, nullptr) == 0;
  }

  // Returns once Ctrl-C has come, at once when it came before.
  void wait() {
    pollfd readable{readEnd_.get(), POLLIN, 0};
    base::retryOnEintr([&] { return ::poll(&readable, 1, -1); });
  }

  // Readable while a Ctrl-C is there to take.
  int fd() const { return readEnd_.get(); }
  // Takes one Ctrl-C; false when none was there.
  bool take() {
    char byte;
    return ::read(readEnd_.get(), &byte, 1) == 1;
  }

 private:
  // Only the handler writes into the pipe, and it outlives every thread.
  static inline int writeEnd_ = -1;
  base::UniqueFd readEnd_;
};

Interruption interruption;

Interrupted waitWatchingCtrlC(pid_t pid, const std::function<void()>& ask) {
  Interrupted interrupted = Interrupted::kNo;
  // Not reaped yet, so the descriptor is the child's.
  const base::UniqueFd child = base::openProcess(pid);
  if (!child) return interrupted;
  for (;;) {
    pollfd ready[] = {{child.get(), POLLIN, 0}, {interruption.fd(), POLLIN, 0}};
    base::retryOnEintr([&] { return ::poll(ready, 2, -1); });
    if (ready[0].revents != 0) return interrupted;
    if (ready[1].revents == 0 || !interruption.take()) continue;
    if (interrupted == Interrupted::kNo) {
      ask();
      interrupted = Interrupted::kAsked;
    } else {
      base::signalProcess(child, SIGKILL);
      interrupted = Interrupted::kKilled;
    }
  }
}

// A --fetch PATH or a --run COMMAND, made while pagehost serves.
struct ServeStep {
  bool run = false;  // COMMAND, else PATH.
  std::string argument;
};

struct ServeOptions {
  std::string folder;
  std::vector<ServeStep> afterStart;
  std::optional<std::string> switchFolder;
  std::vector<ServeStep> afterSwitch;
  bool keep = false;
  bool live = false;
  bool qr = false;
  bool privatePreview = false;
  std::string accessKey;  // --key; makes the preview private.
};

// Every address of the preview, one to a line, and the first as a QR code
// when asked: the live preview's page with --live, else the book's index.
void printAddresses(const pagebook::Preview& preview,
                    const ServeOptions& options) {
  const std::vector<std::string> urls =
      preview.urls(options.live ? pagebook::protocol::kLivePreviewPath : "/");
  std::printf("pagehost: %s on any device at\n",
              options.live ? "live preview" : "open the book");
  if (!preview.accessKey().empty()) {
    std::printf(
        "pagehost: private: another device needs the key its address "
        "carries\n");
  }
  for (const std::string& url : urls) std::printf("  %s\n", url.c_str());
  if (!options.qr || urls.empty()) return;
  const std::optional<std::vector<std::string>> code =
      hostkit::terminalQR(urls.front(), ::isatty(STDOUT_FILENO) == 1);
  if (!code) {
    std::printf("pagehost: %s is too long for a QR code\n",
                urls.front().c_str());
    return;
  }
  for (const std::string& line : *code) std::printf("%s\n", line.c_str());
}

bool fetchAndReport(uint16_t port, const std::string& path) {
  const hostkit::Fetched got = hostkit::fetch(port, path);
  std::printf("GET %s: status %d, %zu bytes\n", path.c_str(), got.status,
              got.body.size());
  return got.status == 200;
}

bool runAndReport(const std::string& url, const std::string& command) {
  ::setenv("KX_URL", url.c_str(), 1);
  std::fflush(stdout);  // The command's lines come after ours.
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  pagebook::Ending ending;
  ending.started = true;
  if (status != -1 && WIFEXITED(status)) ending.status = WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  std::printf(
      "%s: %s\n", command.c_str(),
      status == -1 ? "could not be started" : ending.describe().c_str());
  return false;
}

bool takeSteps(const std::vector<ServeStep>& steps,
               const pagebook::Preview& preview) {
  bool ok = true;
  for (const ServeStep& step : steps) {
    ok = (step.run ? runAndReport(preview.url(), step.argument)
                   : fetchAndReport(preview.port(), step.argument)) &&
         ok;
  }
  return ok;
}

int serve(const ServeOptions& options) {
  pagebook::HostOptions serveOptions = hostOptions;
  serveOptions.livePreview = options.live;
  serveOptions.caching = options.live;
  serveOptions.privatePreview = options.privatePreview;
  serveOptions.accessKey = options.accessKey;
  pagebook::Preview preview(serveOptions);
  std::string why;
  if (!preview.launch(options.folder, &why)) {
    std::printf("pagehost: %s\n", why.c_str());
    return 1;
  }
  std::printf("pagehost: started (pid %d, pair key %s)\n", preview.pid(),
              preview.pairKey().c_str());
  const bool serving = preview.waitUntilServing(&why);
  bool ok = serving;
  if (!serving) {
    std::printf("pagehost: %s\n", why.c_str());
  } else {
    std::printf("pagehost: serving %s at %s\n", preview.folder().c_str(),
                preview.url().c_str());
    printAddresses(preview, options);
    ok = takeSteps(options.afterStart, preview) && ok;
  }
  if (serving && options.switchFolder) {
    const uint16_t firstPort = preview.port();
    if (!preview.switchFolder(*options.switchFolder, &why)) {
      std::printf("pagehost: %s\n", why.c_str());
      ok = false;
    } else {
      std::printf("pagehost: switched to %s, still at %s\n",
                  preview.folder().c_str(), preview.url().c_str());
      ok = ok && preview.port() == firstPort;
      ok = takeSteps(options.afterSwitch, preview) && ok;
    }
  }
  if (options.keep) {
    std::printf("pagehost: serving until Ctrl-C\n");
    std::fflush(stdout);
    interruption.wait();
  }
  const auto asked = Clock::now();
  const pagebook::Ending ended = preview.stop();
  if (ended.killed) {
    std::printf("pagehost: did not quit on the exit message; killed\n");
    return 1;
  }
  std::printf("pagehost: asked to exit; %s after %.2f s\n",
              ended.describe().c_str(),
              std::chrono::duration<double>(Clock::now() - asked).count());
  return ok && ended.status == pagebook::protocol::kPagehostDone ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: kxhost [--bin DIR] seal|unseal SOURCE DESTINATION\n"
               "       kxhost [--bin DIR] pack HOSTFILE FOLDER "
               "[--cancel-after SECONDS]\n"
               "       kxhost [--bin DIR] unpack HOSTFILE FOLDER\n"
               "       kxhost [--bin DIR] serve FOLDER [--live] "
               "[--private | --key KEY] [--qr]\n"
               "                    [--fetch PATH | --run COMMAND]...\n"
               "                    [--switch FOLDER2 "
               "[--fetch PATH | --run COMMAND]...] [--keep]\n");
  return 2;
}

// Installs the Ctrl-C handler before a job's program starts; false, said,
// when it cannot be.
bool watchForCtrlC() {
  if (interruption.install()) return true;
  std::printf("kxhost: cannot watch for Ctrl-C\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--bin") {
    hostOptions.programFolder = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string command = args[0];
  if ((command == "seal" || command == "unseal") && args.size() == 3) {
    if (!watchForCtrlC()) return 1;
    return runBookseal(command == "seal", args[1], args[2]);
  }
  if (command == "pack" && (args.size() == 3 || args.size() == 5)) {
    std::optional<double> cancelAfter;
    if (args.size() == 5) {
      if (args[3] != "--cancel-after") return usage();
      cancelAfter = std::atof(args[4].c_str());
    }
    if (!watchForCtrlC()) return 1;
    return runResbundle(true, args[1], args[2], cancelAfter);
  }
  if (command == "unpack" && args.size() == 3) {
    if (!watchForCtrlC()) return 1;
    return runResbundle(false, args[1], args[2], std::nullopt);
  }
  if (command == "serve" && args.size() >= 2) {
    ServeOptions options;
    options.folder = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--keep") {
        options.keep = true;
      } else if (args[i] == "--live") {
        options.live = true;
      } else if (args[i] == "--qr") {
        options.qr = true;
      } else if (args[i] == "--private") {
        options.privatePreview = true;
      } else if (args[i] == "--key" && i + 1 < args.size()) {
        options.accessKey = args[++i];
      } else if ((args[i] == "--fetch" || args[i] == "--run") &&
                 i + 1 < args.size()) {
        const bool run = args[i] == "--run";
        (options.switchFolder ? options.afterSwitch : options.afterStart)
            .push_back(ServeStep{run, args[++i]});
      } else if (args[i] == "--switch" && i + 1 < args.size()) {
        options.switchFolder = args[++i];
      } else {
        return usage();
      }
    }
    if (!interruption.install()) {
      std::printf("kxhost: cannot watch for Ctrl-C\n");
      return 1;
    }
    return serve(options);
  }
  return usage();
}
