// SessionBus: a private D-Bus session bus for one test, never the
// machine's own: starts dbus-daemon, points DBUS_SESSION_BUS_ADDRESS at it
// for this process and its children, and stops it when destroyed.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace hostlink::test {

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

// BusMonitor: dbus-monitor on the session bus, an observer independent of
// our own code, watching the signals that match rule. Ready once built.
class BusMonitor {
 public:
  explicit BusMonitor(const std::string& rule);
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  bool ok() const { return output_ != nullptr && pid_ > 0; }
  // Reads what the monitor printed until text has appeared (or it ended,
  // after 20 s at the latest); returns all it printed since the last call.
  std::string readUntil(const std::string& text);

 private:
  FILE* output_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace hostlink::test
