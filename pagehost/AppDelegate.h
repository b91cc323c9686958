// AppDelegate: pagehost's controller, the link to the host application
// that started it. Reads its settings from the environment, installs the
// console logger, creates and starts the HTTP server, tells the host the
// port through a system-wide notification, serves another folder or quits
// when the host asks, and quits by itself once the host is gone.
//
// Everything here runs on the main queue (the main thread's loop). The two
// receiving notices may be delivered on other threads (the server's queue,
// the bus queue); they only hand the notice to the main queue, without
// waiting, so the server's start never waits for the main thread.
//
// Names of the system-wide notifications: "KXServerRecvName_<pair key>"
// (host to pagehost) and "KXServerSendName_<pair key>" (pagehost to host),
// with "(null)" in the pair key's place when the host gave none.
//
// When the environment asks for the live preview (kLivePreviewVariable),
// the server's connections also answer below kLivePreviewPath, and the
// folder served is watched from just before each start of the server.
// With the live preview, or when the environment asks for it
// (kCachingVariable), file responses carry validators and text goes out
// compressed (HTTPServer::setCaching).
//
// When it asks for a private preview (kPrivatePreviewVariable, or a key in
// kAccessKeyVariable), the server gets an AccessGate with the host's key
// or one drawn at start, kept for the process's life (folder switches
// included), and the port message carries the key. Without a key (the
// system gave no random bytes) the server is not started at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Timer.h"
#include "hostlink/DistributedNotificationCenter.h"
#include "pagehost/Core/AccessGate.h"
#include "pagehost/Core/HTTPServer.h"
#include "pagehost/Live/LivePreview.h"
#include "pagehost/Support/NotificationCenter.h"

class AppDelegate {
 public:
  // The one instance of the process, made on first use.
  static AppDelegate& sharedInstance();

  // The start sequence; called once, on the main queue, when the
  // application has launched.
  void applicationDidFinishLaunching();

  // Subscribes to the host's messages: the receiving name, from the host's
  // identifier only (from any sender when the host gave none).
  void initDistributedNotificationObserver();
  std::string httpServerRecvNotificationName() const;
  std::string httpServerSendNotificationName() const;

  // "KXLocalPort" from the server, on any thread: handed to the main queue.
  void recvLocalPortNotification(const Notification& notification);
  // Records the first port and sends the port message to the host.
  void mainThreadRecvLocalPortNotification(const Notification& notification);

  // A host message, on the bus queue: handed to the main queue.
  void recvParentProcessDistributedNotification(
      const hostlink::DistributedNotification& notification);
  // Acts on a host message: exit, or serve a new folder on the same port.
  void mainThreadRecvParentProcessServerDistributedNotification(
      const hostlink::DistributedNotification& notification);

  // The 2-second check: quits when the host no longer runs.
  void moniterParentProcess();
  // Whether the process mHostPid runs and has the identifier
  // bundleIdentifier (compared without regard to case).
  bool isAppRunning(const std::optional<std::string>& bundleIdentifier) const;

  // Stops the server and quits the application in the normal way: the
  // will-terminate notice (the log flushes), then the main loop ends.
  void terminateCurrentProcess();

 private:
  AppDelegate() = default;
  void readEnvironment();
  // The gate of a private preview: with the host's key when it is usable,
  // else with a new one. Null when no key could be had (logged).
  std::shared_ptr<const AccessGate> makeAccessGate() const;

  std::shared_ptr<HTTPServer> httpServer;
  // Only when the host asked for the live preview.
  std::shared_ptr<LivePreview> livePreview_;
  // Only when the host asked for a private preview.
  bool privatePreview_ = false;
  std::optional<std::string> hostAccessKey_;
  std::shared_ptr<const AccessGate> accessGate_;
  std::optional<std::string> mParentProcessBundleIdentifier;
  std::optional<std::string> mUniqueKey;
  int32_t mHostPid = 0;
  uint16_t httpServerPort = 0;

  std::string documentFolder_;
  std::shared_ptr<hostlink::DistributedNotificationCenter> distributedCenter_;
  NotificationCenter::Registration localPortObserver_;
  std::shared_ptr<dispatch::Timer> hostCheck_;
  bool terminating_ = false;
};
