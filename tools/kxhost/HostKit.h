// HostKit: the mechanisms under the host kit's public interface
// (pagebook/Host.h): where the programs are, starting them with their
// environment, and talking to a running pagehost over the session bus.
// pagehost's end-to-end tests drive it at this level, to send what a well
// behaved host never sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "pagebook/HostProtocol.h"
#include "pagehost/Support/DistributedNotificationCenter.h"

namespace hostkit {

using Clock = std::chrono::steady_clock;

// The path of program (bookseal, resbundle, pagehost): in binDir when it is
// given, else beside the calling program (an installed prefix's bin/), else
// where a build tree keeps it (build/tools/ beside build/<program>/),
// else the bare name, which startProgram looks up on PATH.
std::string programPath(const std::string& program,
                        const std::string& binDir = "");

// A started program; input is its standard input when one was asked for.
struct Child {
  pid_t pid = -1;
  base::UniqueFd input;
};

// Starts path (a bare name: looked up on PATH) with args, this process's
// environment plus extraEnv
// ("NAME=value" entries, which win), standard error to errorPath when
// given. Nothing when it cannot be started (the reason is in errno).
std::optional<Child> startProgram(const std::string& path,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv,
                                  bool withInput,
                                  const std::string& errorPath = "");

// Waits for pid to end, at most timeout (Clock::duration::max(): as long
// as it takes); its wait status, or nothing.
std::optional<int> waitForExit(pid_t pid, Clock::duration timeout);

// A new random (version 4) UUID in upper case: a pair key.
std::string newPairKey();

// One port message of pagehost.
struct PortMessage {
  int64_t port = 0;
  std::optional<std::string> folder;
  std::string senderObject;
};

// Collects the port messages of one pagehost, by its pair key.
class PortMessages {
 public:
  // Observes "KXServerSendName_<pairKey>" from the sender object (any
  // sender when nullopt). False when the bus refused.
  bool observe(DistributedNotificationCenter& bus, const std::string& pairKey,
               const std::optional<std::string>& senderObject);
  // The next message, or nothing when none arrives within timeout.
  std::optional<PortMessage> next(Clock::duration timeout);
  // Messages received and not taken yet.
  size_t pending();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<PortMessage> messages_;
};

// The messages a host sends pagehost: "KXServerRecvName_<pairKey>" with
// the host's identifier as sender object.
bool sendExit(DistributedNotificationCenter& bus, const std::string& pairKey,
              const std::string& hostIdentifier,
              const std::string& type = pagebook::protocol::kRecvMsgTypeExit);
bool sendNewFolder(DistributedNotificationCenter& bus,
                   const std::string& pairKey,
                   const std::string& hostIdentifier,
                   const std::string& folder);

// GET path from 127.0.0.1:port with a fresh connection: the status code
// (0 when there was no response) and the body.
struct Fetched {
  int status = 0;
  std::string body;
};
Fetched fetch(uint16_t port, const std::string& path);

}  // namespace hostkit
