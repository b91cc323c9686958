/*
 * Finds, starts and talks to the helper programs the host kit drives. programPath picks a path for
 * startProgram to spawn, and a bare name is looked up on PATH there. startProgram can join pipes
 * to the child's standard input and output, and Child keeps the host's ends of them.
 * writeWithoutSigpipe lets the host write to such a pipe after its reader is gone. fetch makes one
 * HTTP GET to a loopback port. The functions share no state.
 */
#include "tools/kxhost/HostKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/Process.h"
#include "base/RetryOnEintr.h"
#include "base/UUID.h"

namespace hostkit {
namespace {

std::string ownFolder() {
  char path[4096];
  // readlink does not end the text with a zero, so the string is built from n bytes. On failure
  // "." makes the candidates relative to the working folder.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string self(path, static_cast<size_t>(n));
  // For example, "/opt/kx/bin/kxhost" gives "/opt/kx/bin".
  return self.substr(0, self.rfind('/'));
}

// Whether path is a file this process may run (a folder of the same name,
// such as a source tree's resbundle/ beside a host built at its top, is
// not).
bool isProgram(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string programPath(const std::string& program, const std::string& binDir) {
  // A given binDir is trusted as it stands: nothing checks that the program is there.
  if (!binDir.empty()) return binDir + "/" + program;
  const std::string own = ownFolder();
  for (const std::string& candidate :
       {own + "/" + program, own + "/../" + program + "/" + program}) {
    if (isProgram(candidate)) return candidate;
  }
  // The name has no slash, so startProgram takes posix_spawnp for it.
  return program;
}

std::optional<Child> startProgram(const std::string& path,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv,
                                  bool withInput, bool withOutput,
                                  const std::string& errorPath) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = base::environmentWith(extraEnv);
  std::vector<char*> envp;
  // envp points into env, which must live until the spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Child child;
  int pipeFds[2] = {-1, -1};
  // dup2 in the child clears close-on-exec on descriptor 0 only, so the pipe's own ends close at
  // exec. If pipe2 fails, the child keeps the host's standard input and input stays empty.
  if (withInput && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    child.input.reset(pipeFds[1]);
  }
  int outputFds[2] = {-1, -1};
  if (withOutput && ::pipe2(outputFds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFds[1], 1);
    child.output.reset(outputFds[0]);
  }
  if (!errorPath.empty()) {
    // A failed open in the child makes the spawn fail, and its error reaches errno below.
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // A process group of its own: a Ctrl-C meant for the host reaches the
  // host only, which then ends its children the way it chooses.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // A bare name is looked up on PATH, as a shell would.
  const bool bare = path.find('/') == std::string::npos;
  const int error = (bare ? posix_spawnp : posix_spawn)(
      &child.pid, path.c_str(), &actions, &attributes, argv.data(),
      envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The host drops the child's ends. Its reader then sees end of file once the child exits, and
  // the child sees end of input once Child::input is closed.
  if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  if (outputFds[1] >= 0) ::close(outputFds[1]);
  if (error != 0) {
    // posix_spawn returns its error rather than setting errno.
    errno = error;
    return std::nullopt;
  }
  return child;
}

bool writeWithoutSigpipe(int fd, std::string_view text) {
  // SIGPIPE is blocked in this thread for the write, and one it raised is
  // taken back before the mask is restored.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t pendingBefore;
  // A SIGPIPE that was pending before the write is not this write's, and it is left for delivery
  // when the mask is restored.
  sigpending(&pendingBefore);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const ssize_t written =
      base::retryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE &&
      !sigismember(&pendingBefore, SIGPIPE)) {
    // A zero timeout only takes a SIGPIPE that is already pending; the call never waits.
    const timespec now{};
    base::retryOnEintr(
        [&] { return sigtimedwait(&pipeSignal, nullptr, &now); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // True only when one write took the whole text; a short write is not continued.
  return written == static_cast<ssize_t>(text.size());
}

std::string newPairKey() { return base::newUUIDString(); }

Fetched fetch(uint16_t port, const std::string& path) {
  Fetched fetched;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                       sizeof address) != 0) {
    return fetched;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = base::retryOnEintr([&] {
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
      return ::send(fd.get(), request.data() + sent, request.size() - sent,
                    MSG_NOSIGNAL);
    });
    if (n < 0) return fetched;
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char chunk[65536];
  for (;;) {
    const ssize_t got = base::retryOnEintr(
        [&] { return ::recv(fd.get(), chunk, sizeof chunk, 0); });
    // With "Connection: close", the server closing (0) ends the body. An error also stops the
    // read, and what arrived is kept.
    if (got <= 0) break;
    response.append(chunk, static_cast<size_t>(got));
  }
  const size_t headEnd = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
    return fetched;
  }
  // For "HTTP/1.1 404 Not Found", atoi starts at offset 9 and stops at the space, giving 404.
  fetched.status = std::atoi(response.c_str() + 9);
  // The body is taken as it came, with no decoding of any transfer encoding.
  fetched.body = response.substr(headEnd + 4);
  return fetched;
}

}  // namespace hostkit
