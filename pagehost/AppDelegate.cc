#include "pagehost/AppDelegate.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/Text.h"
#include "dispatch/MainQueue.h"
#include "pagehost/Logging/Log.h"
#include "pagehost/Logging/TTYLogger.h"
#include "pagehost/Support/RunningApplication.h"

namespace {

// The environment the host gives pagehost.
constexpr char kBundleIdentifierKey[] =
    "KXHttpServerParentProcessBundleIdentifierKey";
constexpr char kPairKey[] = "KXHttpServerParentChildPairProcessKey";
constexpr char kDocumentKey[] = "KXHttpServerDocumentKey";
constexpr char kHostPidKey[] = "KXHostProgramPID";

constexpr char kRecvName[] = "KXServerRecvName";
constexpr char kSendName[] = "KXServerSendName";
// How a missing pair key reads in the names: the text a host's string
// formatter gives for a missing value.
constexpr char kMissingValue[] = "(null)";

// Host to pagehost.
constexpr char kRecvMsgType[] = "KXServerRecvMsgType";
constexpr char kRecvMsgTypeExit[] = "KXServerRecvMsgTypeExit";
constexpr char kRecvMsgTypeNewFolder[] = "KXServerRecvMsgTypeNewFolder";
constexpr char kRecvMsgNewFolderValue[] = "KXServerRecvMsgNewFolderValue";
// pagehost to host.
constexpr char kSendMsgType[] = "KXServerSendMsgType";
constexpr char kSendMsgTypePort[] = "KXServerSendMsgTypePort";
constexpr char kSendMsgPortValue[] = "KXServerSendMsgPortValue";
constexpr char kSendMsgFolderValue[] = "KXServerSendMsgFolderValue";

constexpr char kServiceType[] = "_http._tcp.";
constexpr auto kHostCheckPeriod = std::chrono::seconds(2);

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
    return home;
  }
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

// The leading integer of text, as a 32-bit number; 0 when there is none.
int32_t leadingInt32(const std::optional<std::string>& text) {
  if (!text) return 0;
  return static_cast<int32_t>(std::strtol(text->c_str(), nullptr, 10));
}

// A text value of a host message, or nothing (missing, or not text).
std::optional<std::string> textValue(const DistributedUserInfo& info,
                                     const std::string& key) {
  auto found = info.find(key);
  if (found == info.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&found->second);
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace

AppDelegate& AppDelegate::sharedInstance() {
  // Never destroyed: notices may still arrive while the process exits.
  static AppDelegate* instance = new AppDelegate();
  return *instance;
}

void AppDelegate::applicationDidFinishLaunching() {
  // 1. The first port report must not be missed.
  localPortObserver_ = NotificationCenter::defaultCenter().observe(
      kLocalPortNotification,
      [this](const Notification& n) { recvLocalPortNotification(n); });
  // 2.
  readEnvironment();
  // 3.
  Log::addLogger(TTYLogger::sharedInstance());
  // 4. A failed start is neither reported nor retried.
  httpServer = HTTPServer::create();
  httpServer->setType(kServiceType);
  httpServer->setDocumentRoot(documentFolder_);
  httpServer->start(nullptr);
  // 5.
  initDistributedNotificationObserver();
  // 6.
  hostCheck_ =
      dispatch::Timer::repeating(kHostCheckPeriod, dispatch::mainQueue(),
                                 [this] { moniterParentProcess(); });
}

void AppDelegate::readEnvironment() {
  mParentProcessBundleIdentifier = environment(kBundleIdentifierKey);
  mUniqueKey = environment(kPairKey);
  mHostPid = leadingInt32(environment(kHostPidKey));
  documentFolder_ = environment(kDocumentKey).value_or(homeFolder() + "/Sites");
}

std::string AppDelegate::httpServerRecvNotificationName() const {
  return std::string(kRecvName) + "_" + mUniqueKey.value_or(kMissingValue);
}

std::string AppDelegate::httpServerSendNotificationName() const {
  return std::string(kSendName) + "_" + mUniqueKey.value_or(kMissingValue);
}

void AppDelegate::initDistributedNotificationObserver() {
  // Without a session bus pagehost still serves; the host check ends it.
  distributedCenter_ = DistributedNotificationCenter::connectToSessionBus();
  if (!distributedCenter_) return;
  distributedCenter_->addObserver(httpServerRecvNotificationName(),
                                  mParentProcessBundleIdentifier,
                                  [this](const DistributedNotification& n) {
                                    recvParentProcessDistributedNotification(n);
                                  });
}

void AppDelegate::recvLocalPortNotification(const Notification& notification) {
  dispatch::mainQueue()->async([this, notification] {
    mainThreadRecvLocalPortNotification(notification);
  });
}

void AppDelegate::mainThreadRecvLocalPortNotification(
    const Notification& notification) {
  const auto* port = std::any_cast<uint16_t>(&notification.object);
  if (!base::equalsIgnoringCase(notification.name, kLocalPortNotification) ||
      port == nullptr) {
    return;
  }
  if (httpServerPort == 0) httpServerPort = *port;
  DistributedUserInfo payload{{kSendMsgType, std::string(kSendMsgTypePort)},
                              {kSendMsgPortValue, *port}};
  const std::string root =
      httpServer ? httpServer->documentRoot().value_or("") : std::string();
  if (!root.empty()) payload.emplace(kSendMsgFolderValue, root);
  if (distributedCenter_) {
    distributedCenter_->postNotificationName(httpServerSendNotificationName(),
                                             currentApplicationIdentifier(),
                                             payload);
  }
}

void AppDelegate::recvParentProcessDistributedNotification(
    const DistributedNotification& notification) {
  dispatch::mainQueue()->async([this, notification] {
    mainThreadRecvParentProcessServerDistributedNotification(notification);
  });
}

void AppDelegate::mainThreadRecvParentProcessServerDistributedNotification(
    const DistributedNotification& notification) {
  const std::optional<std::string> type =
      textValue(notification.userInfo, kRecvMsgType);
  if (!type || type->empty()) return;
  if (base::equalsIgnoringCase(*type, kRecvMsgTypeExit)) {
    terminateCurrentProcess();
    return;
  }
  if (!base::equalsIgnoringCase(*type, kRecvMsgTypeNewFolder)) return;
  const std::optional<std::string> folder =
      textValue(notification.userInfo, kRecvMsgNewFolderValue);
  if (!folder || !httpServer || terminating_) return;
  httpServer->stop();
  httpServer->setDocumentRoot(*folder);
  // Back on the port the host already knows.
  if (httpServerPort != 0) httpServer->setPort(httpServerPort);
  httpServer->start(nullptr);
}

void AppDelegate::moniterParentProcess() {
  if (!isAppRunning(mParentProcessBundleIdentifier)) terminateCurrentProcess();
}

bool AppDelegate::isAppRunning(
    const std::optional<std::string>& bundleIdentifier) const {
  if (!bundleIdentifier || bundleIdentifier->empty() || mHostPid == 0) {
    return false;
  }
  const std::optional<std::string> running =
      applicationIdentifierOfProcess(mHostPid);
  return running && base::equalsIgnoringCase(*running, *bundleIdentifier);
}

void AppDelegate::terminateCurrentProcess() {
  // An exit message and a failed host check may both arrive.
  if (terminating_) return;
  terminating_ = true;
  if (hostCheck_) hostCheck_->cancel();
  if (httpServer) httpServer->stop();
  // The normal quit: the will-terminate notice flushes the log.
  NotificationCenter::defaultCenter().post(
      kApplicationWillTerminateNotification);
  dispatch::stopMainLoop();
}
