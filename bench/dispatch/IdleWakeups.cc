// How often an idle server process wakes up: a listening QueueSocket, five
// keep-alive connections that made one request each and then stay quiet
// (each with a read timeout armed), and a 2-second repeating timer, as
// pagehost looks between a browser's page loads. Counts the context
// switches of every thread of the process over the measuring time
// (/proc/self/task/*/status) and the timer's own firings.
//
// Prints one line: seconds, wake-ups, timer firings, wake-ups per second
// beyond one per firing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"
#include "dispatch/tests/ThreadStats.h"
#include "pagehost/Socket/tests/LineEchoServer.h"

namespace {

constexpr int kConnections = 5;

// A connected client that has made one round trip.
base::UniqueFd connectAndEcho(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const char line[] = "hello\n";
  char echo[sizeof line - 1];
  if (::send(fd.get(), line, sizeof line - 1, 0) != sizeof line - 1 ||
      ::recv(fd.get(), echo, sizeof echo, MSG_WAITALL) != sizeof echo) {
    std::perror("echo");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  LineEchoServer::Options options;
  options.readTimeout = 3600;
  options.writeTimeout = 3600;
  auto server = LineEchoServer::create(options);
  base::ErrorValue error;
  if (!server->start("127.0.0.1", 0, &error)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connectAndEcho(server->port()));
  }
  std::atomic<int> firings{0};
  auto timer = dispatch::Timer::repeating(
      std::chrono::seconds(2), dispatch::SerialQueue::create("ticking"),
      [&] { ++firings; });
  // Let the start-up's work settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before =
      dispatch::testing::contextSwitches(/*voluntaryOnly=*/false);
  const int firedBefore = firings.load();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long woken =
      dispatch::testing::contextSwitches(/*voluntaryOnly=*/false) - before;
  const int fired = firings.load() - firedBefore;
  timer->cancel();
  server->stop();
  std::printf("%d %ld %d %.2f\n", seconds, woken, fired,
              static_cast<double>(woken - fired) / seconds);
  return 0;
}
