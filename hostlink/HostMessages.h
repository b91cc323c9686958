// HostMessages: the messages between a host and pagehost on the session bus
// (their names and keys are in pagebook/HostProtocol.h), from either side:
// the name of a message for one pair key, the port messages a host collects
// from its pagehost, and the two messages a host sends it. pagehost builds
// its names here; the host kit speaks the host's side with the rest, and so
// do pagehost's end-to-end tests (which also send what a well-behaved host
// never sends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hostlink/DistributedNotificationCenter.h"
#include "pagebook/HostProtocol.h"

namespace hostlink {

using Clock = std::chrono::steady_clock;

// The name of a message in one direction (word: kRecvName or kSendName) for
// one pagehost: word, "_" and the pair key, or kMissingPairKey in the pair
// key's place when there is none.
std::string messageName(std::string_view word,
                        const std::optional<std::string>& pairKey);

// One port message of pagehost.
struct PortMessage {
  int64_t port = 0;
  std::optional<std::string> folder;
  // The access key of a private preview; nothing for an open one.
  std::optional<std::string> accessKey;
  std::string senderObject;
};

// Collects the port messages of one pagehost, by its pair key. The bus calls
// it from its own queue; any thread may take the messages.
class PortMessages {
 public:
  // Observes "KXServerSendName_<pairKey>" from the sender object (any
  // sender when nullopt). False when the bus refused. The observer stays
  // until the bus is closed, which must happen before this object goes.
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

// The messages a host sends pagehost: "KXServerRecvName_<pairKey>" with the
// host's identifier as sender object. False when the bus did not take them.
bool sendExit(DistributedNotificationCenter& bus, const std::string& pairKey,
              const std::string& hostIdentifier,
              const std::string& type = pagebook::protocol::kRecvMsgTypeExit);
bool sendNewFolder(DistributedNotificationCenter& bus,
                   const std::string& pairKey,
                   const std::string& hostIdentifier,
                   const std::string& folder);

}  // namespace hostlink
