#include "pagehost/AppDelegate.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/StandardizedPath.h"
#include "base/Text.h"
#include "dispatch/MainQueue.h"
#include "hostlink/HostMessages.h"
#include "hostlink/RunningApplication.h"
#include "pagebook/HostProtocol.h"
#include "pagehost/Core/HTTPLog.h"
#include "pagehost/Logging/Log.h"
#include "pagehost/Logging/TTYLogger.h"

namespace {

namespace protocol = pagebook::protocol;
using hostlink::DistributedNotification;
using hostlink::DistributedNotificationCenter;
using hostlink::DistributedUserInfo;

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
  // 2. The host's identifier and process id, the pair key and the folder.
  readEnvironment();
  // 3. Warnings and errors as lines on standard error.
  Log::addLogger(TTYLogger::sharedInstance());
  // 4. The server, advertised as a web service; it reports its port
  // through step 1's observer. A failed start is neither reported nor
  // retried.
  httpServer = HTTPServer::create();
  httpServer->setType(kServiceType);
  httpServer->setDocumentRoot(documentFolder_);
  if (environment(protocol::kLivePreviewVariable) ==
      std::optional<std::string>(protocol::kLivePreviewOn)) {
    livePreview_ = LivePreview::create(httpServer->connectionQueue());
    httpServer->setConnectionClass(livePreview_->connectionClass());
    livePreview_->serveFolder(base::standardizedPath(documentFolder_));
  }
  // A live preview reloads the page at every save: validators let the
  // browser keep all that did not change.
  if (livePreview_ || environment(protocol::kCachingVariable) ==
                          std::optional<std::string>(protocol::kCachingOn)) {
    httpServer->setCaching(true);
  }
  if (privatePreview_) {
    accessGate_ = makeAccessGate();
    httpServer->setAccessGate(accessGate_);
  }
  // A private preview without a key would be open to everyone.
  if (!privatePreview_ || accessGate_) httpServer->start(nullptr);
  // 5. The host's messages: exit, or serve another folder.
  initDistributedNotificationObserver();
  // 6. Quit once the host is gone: checked every 2 seconds, the first time
  // 2 seconds from now.
  hostCheck_ =
      dispatch::Timer::repeating(kHostCheckPeriod, dispatch::mainQueue(),
                                 [this] { moniterParentProcess(); });
}

void AppDelegate::readEnvironment() {
  mParentProcessBundleIdentifier =
      environment(protocol::kHostIdentifierVariable);
  mUniqueKey = environment(protocol::kPairKeyVariable);
  mHostPid = leadingInt32(environment(protocol::kHostPidVariable));
  documentFolder_ = environment(protocol::kDocumentFolderVariable)
                        .value_or(homeFolder() + "/Sites");
  hostAccessKey_ = environment(protocol::kAccessKeyVariable);
  privatePreview_ = hostAccessKey_.has_value() ||
                    environment(protocol::kPrivatePreviewVariable) ==
                        std::optional<std::string>(protocol::kPrivatePreviewOn);
}

std::shared_ptr<const AccessGate> AppDelegate::makeAccessGate() const {
  if (hostAccessKey_) {
    if (std::optional<AccessKey> key = AccessKey::fromText(*hostAccessKey_)) {
      return AccessGate::create(std::move(*key));
    }
    // The key itself stays out of the log.
    HTTPLogWarn(
        "pagehost: the access key from the host is not usable (%zu to %zu "
        "letters, digits, \"-\" or \"_\"); a new key was drawn",
        protocol::kAccessKeyShortest, protocol::kAccessKeyLongest);
  }
  std::optional<AccessKey> key = AccessKey::draw();
  if (!key) {
    HTTPLogError(
        "pagehost: no access key could be drawn (%s); the private preview "
        "is not served",
        std::strerror(errno));
    return nullptr;
  }
  return AccessGate::create(std::move(*key));
}

std::string AppDelegate::httpServerRecvNotificationName() const {
  return hostlink::messageName(protocol::kRecvName, mUniqueKey);
}

std::string AppDelegate::httpServerSendNotificationName() const {
  return hostlink::messageName(protocol::kSendName, mUniqueKey);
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
  DistributedUserInfo payload{
      {protocol::kSendMsgType, std::string(protocol::kSendMsgTypePort)},
      {protocol::kSendMsgPortValue, *port}};
  const std::string root =
      httpServer ? httpServer->documentRoot().value_or("") : std::string();
  if (!root.empty()) payload.emplace(protocol::kSendMsgFolderValue, root);
  if (accessGate_) {
    payload.emplace(protocol::kSendMsgAccessKeyValue,
                    accessGate_->key().text());
  }
  if (distributedCenter_) {
    distributedCenter_->postNotificationName(
        httpServerSendNotificationName(),
        hostlink::currentApplicationIdentifier(), payload);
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
      textValue(notification.userInfo, protocol::kRecvMsgType);
  if (!type || type->empty()) return;
  if (base::equalsIgnoringCase(*type, protocol::kRecvMsgTypeExit)) {
    terminateCurrentProcess();
    return;
  }
  if (!base::equalsIgnoringCase(*type, protocol::kRecvMsgTypeNewFolder)) {
    return;
  }
  const std::optional<std::string> folder =
      textValue(notification.userInfo, protocol::kRecvMsgNewFolderValue);
  if (!folder || !httpServer || terminating_) return;
  httpServer->stop();
  httpServer->setDocumentRoot(*folder);
  if (livePreview_) livePreview_->serveFolder(base::standardizedPath(*folder));
  // Back on the port the host already knows.
  if (httpServerPort != 0) httpServer->setPort(httpServerPort);
  if (!privatePreview_ || accessGate_) httpServer->start(nullptr);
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
      hostlink::applicationIdentifierOfProcess(mHostPid);
  return running && base::equalsIgnoringCase(*running, *bundleIdentifier);
}

void AppDelegate::terminateCurrentProcess() {
  // An exit message and a failed host check may both arrive.
  if (terminating_) return;
  terminating_ = true;
  if (hostCheck_) hostCheck_->cancel();
  if (httpServer) httpServer->stop();
  if (livePreview_) livePreview_->stop();
  // The normal quit: the will-terminate notice flushes the log.
  NotificationCenter::defaultCenter().post(
      kApplicationWillTerminateNotification);
  dispatch::stopMainLoop();
}
