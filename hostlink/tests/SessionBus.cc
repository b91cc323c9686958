#include "hostlink/tests/SessionBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/RetryOnEintr.h"

namespace hostlink::test {

SessionBus::SessionBus() {
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    previous_ = previous;
    hadPrevious_ = true;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The daemon ends with the test, even one killed for its time.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork",
             "--nopidfile", "--nosyslog", "--print-address=1", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The daemon prints its address, then a newline, once it listens.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
  if (pid_ < 0 || address_.empty()) {
    std::fprintf(stderr,
                 "SessionBus: cannot start dbus-daemon (scripts/install-deps "
                 "installs it)\n");
    address_.clear();
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  stop();
  if (hadPrevious_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

void SessionBus::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  base::retryOnEintr([&] { return ::waitpid(pid_, nullptr, 0); });
  pid_ = -1;
}

BusMonitor::BusMonitor(const std::string& rule) {
  // The shell prints its process id, which exec hands on to timeout.
  output_ = ::popen(("echo $$; exec timeout 20 dbus-monitor --session \"" +
                     rule + "\" 2>/dev/null")
                        .c_str(),
                    "r");
  if (output_ == nullptr) return;
  char line[64];
  if (std::fgets(line, sizeof line, output_) != nullptr) {
    pid_ = std::atoi(line);
  }
  // It announces that it has become a monitor by losing its own name.
  readUntil("member=NameLost");
}

BusMonitor::~BusMonitor() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  if (output_ != nullptr) ::pclose(output_);
}

std::string BusMonitor::readUntil(const std::string& text) {
  std::string seen;
  char line[4096];
  while (output_ != nullptr && seen.find(text) == std::string::npos &&
         std::fgets(line, sizeof line, output_) != nullptr) {
    seen += line;
  }
  return seen;
}

}  // namespace hostlink::test
