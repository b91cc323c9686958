// kxhost: a small host, the way an authoring application drives the three
// helper programs. For integrators (read it as the example of the
// protocol), for our own end-to-end tests and for the demo.
//
//   kxhost [--bin DIR] seal SOURCE DESTINATION
//   kxhost [--bin DIR] unseal SOURCE DESTINATION
//   kxhost [--bin DIR] pack HOSTFILE FOLDER [--cancel-after SECONDS]
//   kxhost [--bin DIR] unpack HOSTFILE FOLDER
//   kxhost [--bin DIR] serve FOLDER [--fetch PATH | --run COMMAND]...
//                       [--switch FOLDER2 [--fetch PATH | --run COMMAND]...]
//                       [--keep]
//
// Each step prints one line. serve starts pagehost with the four
// environment variables and this process as the host, waits for the port
// message on the session bus, prints the URL, fetches PATH (once per
// --fetch, after the start or after the switch that precedes it), switches
// the folder, then asks pagehost to exit (with --keep only after Ctrl-C)
// and reports how it ended. --run runs COMMAND through the shell at its
// place among the fetches, with KX_URL set to the served URL, so that any
// client can be tried (the demo's curl); it must exit with status 0.
//
// The programs are looked up in --bin DIR, else beside kxhost itself (an
// installed prefix's bin/), else where a build tree keeps them. The
// session bus is the one of DBUS_SESSION_BUS_ADDRESS.
//
// Exit status: 0 when every step did what a host expects, 1 otherwise,
// 2 for a wrong command line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pagehost/Support/RunningApplication.h"
#include "tools/kxhost/HostKit.h"

namespace {

using hostkit::Clock;

// How long a host waits for pagehost's port message after starting it or
// asking it to switch folders.
constexpr auto kPortMessageTimeout = std::chrono::seconds(10);
// How long a host waits for pagehost to end after the exit message.
constexpr auto kExitTimeout = std::chrono::seconds(5);

std::string binDir;

// What each exit status means, in words.
std::string booksealStatus(int status) {
  switch (status) {
    case 0:
      return "done";
    case 1:
      return "too few arguments";
    case 2:
      return "no source there";
    case 3:
      return "destination unusable";
    case 255:
      return "failed";
  }
  return "unexpected status";
}

std::string resbundleStatus(int status) {
  switch (status) {
    case 0:
      return "done (or nothing to do)";
    case 255:
      return "failed or cancelled";
  }
  return "unexpected status";
}

std::string describeWait(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return "exited with status " + std::to_string(WEXITSTATUS(wstatus));
  }
  if (WIFSIGNALED(wstatus)) {
    return std::string("killed by signal ") + strsignal(WTERMSIG(wstatus));
  }
  return "ended";
}

int exitStatus(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += " " + a;
  return text;
}

std::optional<hostkit::Child> start(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env,
                                    bool withInput) {
  const std::string path = hostkit::programPath(program, binDir);
  std::optional<hostkit::Child> child =
      hostkit::startProgram(path, args, env, withInput);
  if (!child) {
    std::printf("%s: cannot start %s: %s\n", program.c_str(), path.c_str(),
                std::strerror(errno));
  }
  return child;
}

// --- bookseal and resbundle: a command line in, an exit status out.

int runBookseal(const std::string& mode, const std::string& source,
                const std::string& destination) {
  const std::vector<std::string> args{mode, source, destination};
  std::optional<hostkit::Child> child = start("bookseal", args, {}, false);
  if (!child) return 1;
  const int status =
      exitStatus(*hostkit::waitForExit(child->pid, Clock::duration::max()));
  std::printf("bookseal%s: %s (exit status %d)\n", joined(args).c_str(),
              booksealStatus(status).c_str(), status);
  return status == 0 ? 0 : 1;
}

int runResbundle(const std::string& mode, const std::string& hostFile,
                 const std::string& folder,
                 std::optional<double> cancelAfterSeconds) {
  const std::vector<std::string> args{mode, hostFile, "-f", folder};
  std::optional<hostkit::Child> child = start("resbundle", args, {}, true);
  if (!child) return 1;
  bool cancelled = false;
  if (cancelAfterSeconds) {
    const std::optional<int> early = hostkit::waitForExit(
        child->pid, std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(*cancelAfterSeconds)));
    if (early) {
      const int status = exitStatus(*early);
      std::printf("resbundle%s: %s before the cancel (exit status %d)\n",
                  joined(args).c_str(), resbundleStatus(status).c_str(),
                  status);
      return status == 0 ? 0 : 1;
    }
    // One message per write: the program takes each read as one message.
    const std::string cancel = R"(ipcmsg:{"msgID":2,"msgDesc":"exit"})";
    cancelled = ::write(child->input.get(), cancel.data(), cancel.size()) ==
                static_cast<ssize_t>(cancel.size());
  }
  child->input.reset();  // End of input: the program reads no more.
  const int status =
      exitStatus(*hostkit::waitForExit(child->pid, Clock::duration::max()));
  std::printf("resbundle%s: %s%s (exit status %d)\n", joined(args).c_str(),
              cancelled ? "cancel sent; " : "", resbundleStatus(status).c_str(),
              status);
  return status == (cancelled ? 255 : 0) ? 0 : 1;
}

// --- pagehost: environment in, messages both ways on the session bus.

volatile sig_atomic_t interrupted = 0;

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
};

bool fetchAndReport(uint16_t port, const std::string& path) {
  const hostkit::Fetched got = hostkit::fetch(port, path);
  std::printf("GET %s: status %d, %zu bytes\n", path.c_str(), got.status,
              got.body.size());
  return got.status == 200;
}

// Where pagehost serves, as a browser would be pointed at it.
std::string servedURL(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

bool runAndReport(uint16_t port, const std::string& command) {
  ::setenv("KX_URL", servedURL(port).c_str(), 1);
  std::fflush(stdout);  // The command's lines come after ours.
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  std::printf("%s: %s\n", command.c_str(),
              status == -1 ? "could not be started"
                           : describeWait(status).c_str());
  return false;
}

bool takeSteps(const std::vector<ServeStep>& steps, uint16_t port) {
  bool ok = true;
  for (const ServeStep& step : steps) {
    ok = (step.run ? runAndReport(port, step.argument)
                   : fetchAndReport(port, step.argument)) &&
         ok;
  }
  return ok;
}

int serve(const ServeOptions& options) {
  std::shared_ptr<DistributedNotificationCenter> bus =
      DistributedNotificationCenter::connectToSessionBus();
  if (!bus) {
    std::printf("pagehost: no session bus (DBUS_SESSION_BUS_ADDRESS)\n");
    return 1;
  }
  const std::string pairKey = hostkit::newPairKey();
  const std::string self = currentApplicationIdentifier();
  hostkit::PortMessages ports;
  // pagehost's sender object is the file name of its executable.
  ports.observe(*bus, pairKey, std::string("pagehost"));
  std::optional<hostkit::Child> child =
      start("pagehost", {},
            {"KXHttpServerParentProcessBundleIdentifierKey=" + self,
             "KXHttpServerParentChildPairProcessKey=" + pairKey,
             "KXHttpServerDocumentKey=" + options.folder,
             "KXHostProgramPID=" + std::to_string(::getpid())},
            false);
  if (!child) return 1;
  std::printf("pagehost: started (pid %d, pair key %s)\n", child->pid,
              pairKey.c_str());
  bool ok = true;
  const std::optional<hostkit::PortMessage> first =
      ports.next(kPortMessageTimeout);
  if (!first) {
    std::printf("pagehost: no port message within %lld s\n",
                static_cast<long long>(kPortMessageTimeout.count()));
    ok = false;
  } else {
    const auto port = static_cast<uint16_t>(first->port);
    std::printf("pagehost: serving %s at %s\n",
                first->folder.value_or("").c_str(), servedURL(port).c_str());
    ok = takeSteps(options.afterStart, port) && ok;
  }
  if (first && options.switchFolder) {
    hostkit::sendNewFolder(*bus, pairKey, self, *options.switchFolder);
    const std::optional<hostkit::PortMessage> second =
        ports.next(kPortMessageTimeout);
    if (!second) {
      std::printf("pagehost: the switch to %s was not confirmed\n",
                  options.switchFolder->c_str());
      ok = false;
    } else {
      const auto port = static_cast<uint16_t>(second->port);
      std::printf("pagehost: switched to %s, still at %s\n",
                  second->folder.value_or("").c_str(),
                  servedURL(port).c_str());
      ok = ok && second->port == first->port;
      ok = takeSteps(options.afterSwitch, port) && ok;
    }
  }
  if (options.keep) {
    std::printf("pagehost: serving until Ctrl-C\n");
    std::fflush(stdout);
    while (!interrupted) ::pause();
  }
  const auto asked = Clock::now();
  hostkit::sendExit(*bus, pairKey, self);
  std::optional<int> ended = hostkit::waitForExit(child->pid, kExitTimeout);
  if (!ended) {
    ::kill(child->pid, SIGKILL);
    hostkit::waitForExit(child->pid, Clock::duration::max());
    std::printf("pagehost: did not quit on the exit message; killed\n");
    return 1;
  }
  std::printf("pagehost: asked to exit; %s after %.2f s\n",
              describeWait(*ended).c_str(),
              std::chrono::duration<double>(Clock::now() - asked).count());
  bus->close();
  return ok && exitStatus(*ended) == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: kxhost [--bin DIR] seal|unseal SOURCE DESTINATION\n"
               "       kxhost [--bin DIR] pack HOSTFILE FOLDER "
               "[--cancel-after SECONDS]\n"
               "       kxhost [--bin DIR] unpack HOSTFILE FOLDER\n"
               "       kxhost [--bin DIR] serve FOLDER "
               "[--fetch PATH | --run COMMAND]...\n"
               "                    [--switch FOLDER2 "
               "[--fetch PATH | --run COMMAND]...] [--keep]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--bin") {
    binDir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string command = args[0];
  if ((command == "seal" || command == "unseal") && args.size() == 3) {
    return runBookseal(command == "seal" ? "-e" : "-d", args[1], args[2]);
  }
  if (command == "pack" && (args.size() == 3 || args.size() == 5)) {
    std::optional<double> cancelAfter;
    if (args.size() == 5) {
      if (args[3] != "--cancel-after") return usage();
      cancelAfter = std::atof(args[4].c_str());
    }
    return runResbundle("-p", args[1], args[2], cancelAfter);
  }
  if (command == "unpack" && args.size() == 3) {
    return runResbundle("-u", args[1], args[2], std::nullopt);
  }
  if (command == "serve" && args.size() >= 2) {
    ServeOptions options;
    options.folder = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--keep") {
        options.keep = true;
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
    struct sigaction onInterrupt {};
    onInterrupt.sa_handler = [](int) { interrupted = 1; };
    sigaction(SIGINT, &onInterrupt, nullptr);
    return serve(options);
  }
  return usage();
}
