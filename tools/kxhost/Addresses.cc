/*
 * Gathers the parts a preview's URL list is built from, and builds that list. publishedHostName
 * sends two asynchronous calls, GetState and GetHostNameFqdn, to Avahi's server object on the
 * system bus. It then drives the bus itself until both have answered or one shared deadline
 * passes, and each Question owns its call's slot and reply. interfaceAddresses turns the addresses
 * of interfaces that are up into numeric text. previewURLs classifies such texts and emits URLs
 * grouped by kind, without repeats.
 */
#include "tools/kxhost/Addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pagebook/HostProtocol.h"

namespace hostkit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAvahiService[] = "org.freedesktop.Avahi";
constexpr char kAvahiServerInterface[] = "org.freedesktop.Avahi.Server";
// AVAHI_SERVER_RUNNING: the daemon has settled on its host name.
constexpr int32_t kAvahiServerRunning = 2;

// One question to Avahi's server object and, once it came, its answer (a
// method's return, never an error).
struct Question {
  explicit Question(const char* name) : method(name) {}
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;
  ~Question() {
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(reply);
  }

  const char* const method;
  sd_bus_slot* slot = nullptr;
  bool answered = false;
  sd_bus_message* reply = nullptr;
};

// Marks the question answered on any reply, errors and timeouts included, so the wait loop can
// end. Only a successful reply is kept, with a reference of its own that the Question's destructor
// drops.
int takeAnswer(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* question = static_cast<Question*>(userdata);
  question->answered = true;
  if (!sd_bus_message_is_method_error(message, nullptr)) {
    question->reply = sd_bus_message_ref(message);
  }
  return 0;
}

// Sends the question without waiting for its answer; false when it could
// not be sent. The daemon is not started for it.
bool send(sd_bus* bus, Question* question, uint64_t timeoutMicroseconds) {
  // Auto-start is switched off so that asking never activates Avahi. The local reference to the
  // call is dropped whether or not it went out.
  sd_bus_message* call = nullptr;
  const bool sent = sd_bus_message_new_method_call(bus, &call, kAvahiService,
                                                   "/", kAvahiServerInterface,
                                                   question->method) >= 0 &&
                    sd_bus_message_set_auto_start(call, 0) >= 0 &&
                    sd_bus_call_async(bus, &question->slot, call, takeAnswer,
                                      question, timeoutMicroseconds) >= 0;
  sd_bus_message_unref(call);
  return sent;
}

enum class Kind { kIPv4, kIPv6, kLoopback, kUnusable };

struct Classified {
  Kind kind = Kind::kUnusable;
  std::string host;  // As it stands in a URL.
};

Classified classify(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const bool loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return {loopback ? Kind::kLoopback : Kind::kIPv4, text};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return {};
    return {IN6_IS_ADDR_LOOPBACK(&v6) ? Kind::kLoopback : Kind::kIPv6,
            "[" + text + "]"};
  }
  return {};
}

}  // namespace

std::optional<std::string> publishedHostName() {
  sd_bus* opened = nullptr;
  if (sd_bus_open_system(&opened) < 0) return std::nullopt;
  // Closed once the questions below are gone, so that no answer is taken
  // after them.
  const std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> bus(
      opened, &sd_bus_close_unref);
  // Both questions go at once, and their answers are awaited together:
  // one exchange with the daemon, within kHostNameWait in all.
  const uint64_t limit =
      std::chrono::duration_cast<std::chrono::microseconds>(kHostNameWait)
          .count();
  const Clock::time_point deadline = Clock::now() + kHostNameWait;
  Question state("GetState");
  Question name("GetHostNameFqdn");
  // If the first send fails, the second is not tried. Both replies then stay null, so the result
  // is nothing.
  if (send(bus.get(), &state, limit) && send(bus.get(), &name, limit)) {
    while (!state.answered || !name.answered) {
      // sd_bus_process handles one message per call. A positive result means more may be queued,
      // so it runs again before any wait; only when it finds nothing does the loop sleep for the
      // time left.
      const int processed = sd_bus_process(bus.get(), nullptr);
      if (processed < 0) break;
      if (processed > 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - Clock::now());
      if (left.count() <= 0 || sd_bus_wait(bus.get(), left.count()) < 0) {
        break;
      }
    }
  }
  std::optional<std::string> published;
  int32_t stateValue = 0;
  const char* text = nullptr;
  // Both answers are needed: a name is taken only from a daemon in the running state, and an empty
  // name counts as none. text points into name.reply, so it is copied before the Questions are
  // destroyed.
  if (state.reply != nullptr &&
      sd_bus_message_read(state.reply, "i", &stateValue) >= 0 &&
      stateValue == kAvahiServerRunning && name.reply != nullptr &&
      sd_bus_message_read(name.reply, "s", &text) >= 0 && text != nullptr &&
      *text != '\0') {
    published = text;
  }
  return published;
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, or on an interface that is down, are skipped, as are families
    // other than IPv4 and IPv6. An interface with several addresses gives several entries.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      address =
          &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      address =
          &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, address, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<std::string> previewURLs(uint16_t port,
                                     const std::optional<std::string>& hostName,
                                     const std::vector<std::string>& addresses,
                                     const std::string& page,
                                     const std::string& accessKey) {
  const std::string portText = ":" + std::to_string(port);
  std::string keyed = page;
  if (!accessKey.empty()) {
    // The key joins the page's query: "/" becomes "/?KEY=k" and "/b?x=1" becomes "/b?x=1&KEY=k",
    // KEY standing for kAccessKeyParameter.
    keyed += page.find('?') == std::string::npos ? "?" : "&";
    keyed +=
        std::string(pagebook::protocol::kAccessKeyParameter) + "=" + accessKey;
  }
  std::vector<std::string> urls;
  const auto add = [&](const std::string& host, bool loopback) {
    std::string url = "http://" + host + portText + (loopback ? page : keyed);
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) {
      urls.push_back(std::move(url));
    }
  };
  // The published name may stand for any address of the machine.
  if (hostName && !hostName->empty()) add(*hostName, false);
  std::vector<Classified> classified;
  for (const std::string& text : addresses)
    classified.push_back(classify(text));
  for (Kind kind : {Kind::kIPv4, Kind::kIPv6, Kind::kLoopback}) {
    for (const Classified& address : classified) {
      if (address.kind == kind) add(address.host, kind == Kind::kLoopback);
    }
  }
  return urls;
}

}  // namespace hostkit
