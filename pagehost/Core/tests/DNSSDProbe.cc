// A server for the DNS-SD test: starts an HTTPServer that advertises
// "_http._tcp." and reports on standard output as the test drives it
// through standard input:
//   start              -> "port PORT", then "published NAME" once the
//                         advertisement is registered ("unpublished" when
//                         it is not within 30 seconds)
//   stop               -> "stopped", then "name none" when the server no
//                         longer reports a published name
//   anything else, EOF -> exit
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "pagehost/Core/HTTPServer.h"

namespace {

// Polls the published name until it is present (or absent) as wanted.
std::optional<std::string> waitForName(HTTPServer& server, bool present) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<std::string> name = server.publishedName();
  while (name.has_value() != present &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    name = server.publishedName();
  }
  return name;
}

}  // namespace

int main() {
  std::shared_ptr<HTTPServer> server = HTTPServer::create();
  server->setType("_http._tcp.");
  server->setDocumentRoot("/");
  server->setTXTRecordDictionary(HTTPServer::TXTRecord{
      {"book", Bytes{'p', 'r', 'e', 'v', 'i', 'e', 'w'}}});
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "start") {
      base::ErrorValue error;
      if (!server->start(&error)) {
        std::cout << "failed " << error.toString() << std::endl;
        continue;
      }
      std::cout << "port " << server->listeningPort() << std::endl;
      std::optional<std::string> name = waitForName(*server, true);
      std::cout << (name ? "published " + *name : "unpublished") << std::endl;
    } else if (command == "stop") {
      server->stop();
      std::cout << "stopped" << std::endl;
      std::optional<std::string> name = waitForName(*server, false);
      std::cout << (name ? "name " + *name : "name none") << std::endl;
    } else {
      break;
    }
  }
  return 0;
}
