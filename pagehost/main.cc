// pagehost: serves one book folder over HTTP/1.1 on a local port, so that
// the host application can preview the book in a browser engine; advertises
// the service by DNS-SD; talks to the host through system-wide
// notifications on the session bus; quits when the host asks or is gone.
//
// There is no window system: main runs the main queue's loop, and the
// AppDelegate is told that the application has launched from there.
// SIGTERM and SIGINT take the normal quit (the server stops, the log is
// flushed, exit status 0); a client that goes away never raises SIGPIPE.
// Nothing is written on standard output.
#include <pthread.h>

#include <csignal>
#include <thread>

#include "dispatch/MainQueue.h"
#include "pagehost/AppDelegate.h"

namespace {

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread
// started after it) and waits for them on a thread of its own, which hands
// the quit to the main queue.
void quitOnTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A shell starts background jobs with SIGINT ignored, and sigwait never
  // sees an ignored signal.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::thread([signals] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    dispatch::mainQueue()->async(
        [] { AppDelegate::sharedInstance().terminateCurrentProcess(); });
  }).detach();
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  quitOnTerminationSignals();
  dispatch::mainQueue()->async(
      [] { AppDelegate::sharedInstance().applicationDidFinishLaunching(); });
  dispatch::runMainLoop();
  return 0;
}
