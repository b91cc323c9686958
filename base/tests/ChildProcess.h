// ChildProcess: runs a program of the build as a child process the way a
// host starts it (a folder of its own, chosen standard descriptors, limits)
// and tells how it ended. Part of the test-support library (no GoogleTest
// inside).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace base::test {

struct ChildOptions {
  // The child's working folder; "" keeps the parent's.
  std::string folder;
  // Dup'ed onto the child's standard input; kNullInput gives it
  // /dev/null, kClosedInput starts it with standard input closed.
  static constexpr int kNullInput = -1;
  static constexpr int kClosedInput = -2;
  int stdinFd = kNullInput;
  // Dup'ed onto the child's standard output and error; -1 sends both to
  // /dev/null.
  int outputFd = -1;
  // RLIMIT_FSIZE for the child, with SIGXFSZ ignored so that writes past
  // it fail with EFBIG.
  std::optional<rlim_t> fileSizeLimit;
  // Runs the child as nobody (uid and gid 65534); only root can.
  bool asNobody = false;
  // "NAME=value" entries added to the child's environment, over the
  // entries of the same name that it inherits.
  std::vector<std::string> environment;
};

class ChildProcess {
 public:
  // What a child's exit status is reported as when a signal ended it:
  // kSignalled + the signal number.
  static constexpr int kSignalled = 1000;
  // The exit status when the program could not be run; 120 to 122 when
  // the working folder, the limit or the user could not be set.
  static constexpr int kNotRun = 127;

  // Starts program with arguments (argument 0 is program itself).
  ChildProcess(const std::string& program,
               const std::vector<std::string>& arguments,
               const ChildOptions& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Waits for the child.
  ~ChildProcess();

  // False when the child could not be started.
  bool started() const { return pid_ > 0; }
  // The child's process id (for signals and /proc); -1 when not started.
  pid_t pid() const { return pid_; }
  // Whether the child still runs; reaps it once it has ended.
  bool running();
  // Waits for the child and returns its exit status (or kSignalled +
  // signal).
  int wait();
  // The same, waiting at most timeout; nothing while it still runs then.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Sends signal to the child unless it has been reaped already.
  void kill(int signal);

 private:
  void record(int raw);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;     // As ChildProcess::wait().
  std::string output;  // Standard output and standard error together.
};

// Runs program to its end with options (outputFd is ignored: the output is
// collected) and returns its status and output.
RunResult runToEnd(const std::string& program,
                   const std::vector<std::string>& arguments,
                   ChildOptions options);

// A copy of program that every user may run, for a child run asNobody: the
// build tree may lie in a folder only its owner may enter (a private home
// folder, a mktemp -d clone). Made once per program, in a scratch folder
// open to everyone that goes away when the process ends. nullopt when it
// cannot be made.
std::optional<std::string> programForEveryone(const std::string& program);

// The absolute path of the program name on PATH. When it is not there,
// runs the project's scripts/install-deps (its test group) once and
// looks again. nullopt when it is still missing: the caller fails (tests
// never skip).
std::optional<std::string> findTool(const std::string& name);

}  // namespace base::test
