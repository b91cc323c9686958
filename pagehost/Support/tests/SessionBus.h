// SessionBus: a private D-Bus session bus for one test, never the
// machine's own: starts dbus-daemon, points DBUS_SESSION_BUS_ADDRESS at it
// for this process and its children, and stops it when destroyed.
#pragma once

#include <sys/types.h>

#include <string>

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // False when the daemon could not be started (the reason is printed).
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // Ends the daemon now, as a session that logs out would.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string previous_;
  bool hadPrevious_ = false;
};
