#include "base/tests/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/FileIO.h"
#include "base/Process.h"
#include "base/UniqueFd.h"
#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"

namespace base::test {
namespace {

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(char* const* argv, char* const* envp,
                            const ChildOptions& options, int devNull) {
  if (options.stdinFd == ChildOptions::kClosedInput) {
    ::close(STDIN_FILENO);
  } else {
    ::dup2(options.stdinFd >= 0 ? options.stdinFd : devNull, STDIN_FILENO);
  }
  const int output = options.outputFd >= 0 ? options.outputFd : devNull;
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) {
    ::_exit(120);
  }
  if (options.fileSizeLimit) {
    const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(121);
  }
  if (options.asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    ::_exit(122);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(ChildProcess::kNotRun);
}

// Starts the child through posix_spawn, which shares the parent's memory
// until the exec instead of copying its page tables: after a fork, every
// page the parent writes again faults once more, which in a parent with a
// large heap (or a sanitizer's shadow of one) costs more than the child
// does. It cannot set a limit or a user; -1 then, and when any step fails
// (the fork below then reports which one, with the statuses it has).
pid_t spawnChild(char* const* argv, char* const* envp,
                 const ChildOptions& options, int devNull) {
  if (options.fileSizeLimit || options.asNobody) return -1;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  const int input = options.stdinFd >= 0 ? options.stdinFd : devNull;
  const int output = options.outputFd >= 0 ? options.outputFd : devNull;
  bool ready =
      options.stdinFd == ChildOptions::kClosedInput
          ? ::posix_spawn_file_actions_addclose(&actions, STDIN_FILENO) == 0
          : ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) ==
                0;
  for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
    ready = ready &&
            ::posix_spawn_file_actions_adddup2(&actions, output, target) == 0;
  }
  if (ready && !options.folder.empty()) {
    ready = ::posix_spawn_file_actions_addchdir_np(&actions,
                                                   options.folder.c_str()) == 0;
  }
  pid_t pid = -1;
  if (ready &&
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) != 0) {
    pid = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  // Everything the child needs is made before it starts.
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environmentWith(options.environment);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const UniqueFd devNull = openFile("/dev/null", O_RDWR);
  pid_ = spawnChild(argv.data(), envp.data(), options, devNull.get());
  if (pid_ > 0) return;
  pid_ = ::fork();
  if (pid_ == 0) execChild(argv.data(), envp.data(), options, devNull.get());
}

ChildProcess::~ChildProcess() {
  if (started()) wait();
}

bool ChildProcess::running() {
  if (status_ || !started()) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == 0) return true;
  record(raw);
  return false;
}

int ChildProcess::wait() {
  if (!started()) return kNotRun;
  if (!status_) {
    const std::optional<int> raw = waitForExit(pid_);
    if (raw) {
      record(*raw);
    } else {
      status_ = kNotRun;
    }
  }
  return *status_;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (!started()) return kNotRun;
  if (!status_) {
    const std::optional<int> raw = waitForExit(pid_, timeout);
    if (raw) record(*raw);
  }
  return status_;
}

void ChildProcess::kill(int signal) {
  // A reaped child's id may belong to another process by now.
  if (started() && !status_) ::kill(pid_, signal);
}

void ChildProcess::record(int raw) {
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : kSignalled + WTERMSIG(raw);
}

RunResult runToEnd(const std::string& program,
                   const std::vector<std::string>& arguments,
                   ChildOptions options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  options.outputFd = writeEnd.get();
  ChildProcess child(program, arguments, options);
  writeEnd.reset();  // The child's copy is the only one left.
  RunResult result;
  char chunk[4096];
  for (;;) {
    const std::optional<size_t> got = readFull(
        readEnd.get(), {reinterpret_cast<uint8_t*>(chunk), sizeof chunk});
    if (!got) break;
    result.output.append(chunk, *got);
    if (*got < sizeof chunk) break;  // Every write end is closed.
  }
  result.status = child.wait();
  return result;
}

std::optional<std::string> programForEveryone(const std::string& program) {
  static const ScratchDir folder("program");
  static std::mutex mutex;
  static std::map<std::string, std::string> copies;
  std::lock_guard lock(mutex);
  if (const auto found = copies.find(program); found != copies.end()) {
    return found->second;
  }
  const std::string copy =
      folder / (std::to_string(copies.size()) + "-" +
                std::filesystem::path(program).filename().string());
  const std::optional<std::string> bytes = readFile(program);
  if (!folder.ok() || !bytes || !writeFile(copy, *bytes) ||
      ::chmod(folder.path().c_str(), 0755) != 0 ||
      ::chmod(copy.c_str(), 0755) != 0) {
    return std::nullopt;
  }
  copies[program] = copy;
  return copy;
}

namespace {

std::optional<std::string> onPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate =
        folders.substr(start, end - start) + "/" + name;
    if (candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findTool(const std::string& name) {
  if (std::optional<std::string> found = onPath(name)) return found;
  // A bash script: run as itself, not by /bin/sh.
  ChildProcess install(BASE_SOURCE_DIR "/scripts/install-deps", {"test"},
                       ChildOptions{});
  install.wait();
  return onPath(name);
}

}  // namespace base::test
