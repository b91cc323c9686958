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
#include <malloc.h>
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

// Body pieces (up to 512 KiB) and response buffers are allocated and freed
// for every request. By default the allocator maps the larger ones afresh
// and hands freed memory back at once, so each request pays for page
// faults on memory it has just released: keep them on the heap, and keep
// what was freed for the next request.
void keepRequestMemoryWarm() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace

int main() {
  keepRequestMemoryWarm();
  std::signal(SIGPIPE, SIG_IGN);
  quitOnTerminationSignals();
  dispatch::mainQueue()->async(
      [] { AppDelegate::sharedInstance().applicationDidFinishLaunching(); });
  dispatch::runMainLoop();
  return 0;
}
