// pagehost: serves one book folder over HTTP/1.1 on a local port, so that
// the host application can preview the book in a browser engine, and
// advertises the service by DNS-SD.
//
// Until the host link takes over the start, the program starts its server
// from the environment alone: the folder is "KXHttpServerDocumentKey"
// ("~/Sites" when unset), the port is chosen by the system, warnings and
// errors go to standard error through the console logger. SIGTERM and
// SIGINT end it in order (the server stops, the log is flushed, exit status
// 0); a client that goes away never raises SIGPIPE.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "dispatch/MainQueue.h"
#include "pagehost/Core/HTTPServer.h"
#include "pagehost/Logging/Log.h"
#include "pagehost/Logging/TTYLogger.h"
#include "pagehost/Support/NotificationCenter.h"

namespace {

constexpr char kDocumentKey[] = "KXHttpServerDocumentKey";
constexpr char kDefaultDocumentFolder[] = "~/Sites";
constexpr char kServiceType[] = "_http._tcp.";

std::string documentFolder() {
  const char* folder = std::getenv(kDocumentKey);
  return folder != nullptr ? folder : kDefaultDocumentFolder;
}

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread
// started after it) and waits for them on a thread of its own, which hands
// the quit to the main queue.
void quitOnTerminationSignals(dispatch::Task quit) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A shell starts background jobs with SIGINT ignored, and sigwait never
  // sees an ignored signal.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::thread([signals, quit = std::move(quit)] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    dispatch::mainQueue()->async(quit);
  }).detach();
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<HTTPServer> server;
  quitOnTerminationSignals([&server] {
    if (server) server->stop();
    NotificationCenter::defaultCenter().post(
        kApplicationWillTerminateNotification);
    dispatch::stopMainLoop();
  });

  Log::addLogger(TTYLogger::sharedInstance());
  server = HTTPServer::create();
  server->setType(kServiceType);
  server->setDocumentRoot(documentFolder());
  // A failed start is not retried: the process waits to be told to quit.
  server->start(nullptr);

  dispatch::runMainLoop();
  server.reset();
  return 0;
}
