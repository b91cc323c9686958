/*
 * Builds the bus names of host messages from a fixed word and a pair key, collects pagehost's port
 * messages and posts the host's exit and new-folder messages. observe registers a handler that
 * runs on the bus queue: it turns each notice into a PortMessage and appends it to a mutex-guarded
 * deque. Any thread then takes messages in arrival order with next, or counts them with pending.
 */
#include "hostlink/HostMessages.h"

#include <utility>
#include <variant>

namespace hostlink {
namespace {

namespace protocol = pagebook::protocol;

// The port message in a notice, or nothing when the notice is not one.
std::optional<PortMessage> portMessageOf(const DistributedNotification& n) {
  const DistributedUserInfo& info = n.userInfo;
  const auto type = info.find(protocol::kSendMsgType);
  const auto port = info.find(protocol::kSendMsgPortValue);
  // A notice counts only when its type is the port text and its port holds int64_t; the "q" port
  // arrives as int64_t because received integers of every width do.
  if (type == info.end() || port == info.end() ||
      type->second !=
          DistributedValue(std::string(protocol::kSendMsgTypePort)) ||
      !std::holds_alternative<int64_t>(port->second)) {
    return std::nullopt;
  }
  PortMessage message;
  message.port = std::get<int64_t>(port->second);
  message.senderObject = n.object;
  // Folder and access key are optional; an entry of the wrong type is skipped without rejecting
  // the message.
  const auto folder = info.find(protocol::kSendMsgFolderValue);
  if (folder != info.end() &&
      std::holds_alternative<std::string>(folder->second)) {
    message.folder = std::get<std::string>(folder->second);
  }
  const auto key = info.find(protocol::kSendMsgAccessKeyValue);
  if (key != info.end() && std::holds_alternative<std::string>(key->second)) {
    message.accessKey = std::get<std::string>(key->second);
  }
  return message;
}

}  // namespace

// For example, ("KXServerSendName", "abc") gives "KXServerSendName_abc", and without a pair key it
// gives "KXServerSendName_(null)".
std::string messageName(std::string_view word,
                        const std::optional<std::string>& pairKey) {
  std::string name(word);
  name += protocol::kNameSeparator;
  name += pairKey.value_or(protocol::kMissingPairKey);
  return name;
}

bool PortMessages::observe(DistributedNotificationCenter& bus,
                           const std::string& pairKey,
                           const std::optional<std::string>& senderObject) {
  return bus.addObserver(
      messageName(protocol::kSendName, pairKey), senderObject,
      [this](const DistributedNotification& n) {
        std::optional<PortMessage> message = portMessageOf(n);
        if (!message) return;
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(*message));
        arrived_.notify_all();
      });
}

std::optional<PortMessage> PortMessages::next(Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also covers messages queued before the wait began; the wait fails only when the
  // timeout passes with the deque still empty.
  if (!arrived_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) {
    return std::nullopt;
  }
  PortMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

size_t PortMessages::pending() {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

bool sendExit(DistributedNotificationCenter& bus, const std::string& pairKey,
              const std::string& hostIdentifier, const std::string& type) {
  return bus.postNotificationName(messageName(protocol::kRecvName, pairKey),
                                  hostIdentifier,
                                  {{protocol::kRecvMsgType, type}});
}

bool sendNewFolder(DistributedNotificationCenter& bus,
                   const std::string& pairKey,
                   const std::string& hostIdentifier,
                   const std::string& folder) {
  return bus.postNotificationName(
      messageName(protocol::kRecvName, pairKey), hostIdentifier,
      {{protocol::kRecvMsgType, std::string(protocol::kRecvMsgTypeNewFolder)},
       {protocol::kRecvMsgNewFolderValue, folder}});
}

}  // namespace hostlink
