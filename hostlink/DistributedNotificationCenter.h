// DistributedNotificationCenter: named notifications between the processes
// of one user, as broadcast signals on the D-Bus session bus. pagehost
// receives the host's messages and sends it the port message this way, and
// the host kit is the other end.
//
// On the bus a notification is a signal with no destination:
//   object path  /kx/DistributedNotification
//   interface    kx.DistributedNotification
//   member       Notification
//   body         ssa{sv}: name, sender object, user info
// User-info strings travel as "s", 16-bit ports as "q", other integers as
// "x"; readers accept every integer type.
//
// An observer adds a match rule on the name (arg0) and, when it filters by
// sender object, on the object (arg1), so the bus itself never delivers
// the messages of other senders (a name or object holding a quote or a
// backslash, which match rules cannot carry alike in every D-Bus
// implementation, is checked in the process instead).
//
// Threading: the connection lives on its own serial queue ("hostlink.bus"),
// where a readiness source watches the bus descriptor. Handlers run on that
// queue, one at a time, in the order the bus delivered the notices; a
// handler that has work for another thread hands it over without waiting
// (the bus queue must keep reading). Every public operation may be called
// from any thread except from inside a handler, where only post is allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dispatch/ReadinessSource.h"
#include "dispatch/SerialQueue.h"

namespace hostlink {

// A user-info value. Received integers of every width arrive as int64_t;
// uint16_t is sent as "q" (the port), int64_t as "x", text as "s".
using DistributedValue = std::variant<std::string, int64_t, uint16_t>;
using DistributedUserInfo = std::map<std::string, DistributedValue>;

struct DistributedNotification {
  std::string name;
  std::string object;  // The sender object.
  // Entries of other types than text and integers are left out.
  DistributedUserInfo userInfo;
};

class DistributedNotificationCenter
    : public std::enable_shared_from_this<DistributedNotificationCenter> {
 public:
  using Handler = std::function<void(const DistributedNotification&)>;

  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS (or the
  // user's default bus). nullptr when there is none or it refuses us.
  static std::shared_ptr<DistributedNotificationCenter> connectToSessionBus();
  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(
      const DistributedNotificationCenter&) = delete;

  // Calls handler, on the bus queue, for every notification posted under
  // name by any process of the session, and only those whose sender
  // object equals object when it is given. False when the bus refused the
  // match rule or the connection is gone. Observers stay until close().
  bool addObserver(const std::string& name,
                   const std::optional<std::string>& object, Handler handler);

  // Broadcasts a notification and returns once it has been handed to the
  // bus (no delivery is awaited). False when the connection is gone or the
  // message cannot be built (text that is not valid UTF-8, say).
  bool postNotificationName(const std::string& name, const std::string& object,
                            const DistributedUserInfo& userInfo);

  // Drops every observer and the connection; later calls fail, and no
  // handler runs once it has returned. Idempotent.
  // Requires: not called from inside a handler.
  void close();

  // True while the connection is up (it ends when the bus goes away).
  bool isConnected();

 private:
  struct Bus;
  struct Match;
  DistributedNotificationCenter();
  bool startWatching();
  void processSome();
  void closeOnQueue();

  const std::shared_ptr<dispatch::SerialQueue> queue_;
  // Only touched on queue_.
  std::unique_ptr<Bus> bus_;
  std::shared_ptr<dispatch::ReadinessSource> source_;
};

}  // namespace hostlink
