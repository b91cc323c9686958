#include "tools/kxhost/Addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>

namespace hostkit {
namespace {

constexpr char kAvahiService[] = "org.freedesktop.Avahi";
constexpr char kAvahiServerInterface[] = "org.freedesktop.Avahi.Server";
// AVAHI_SERVER_RUNNING: the daemon has settled on its host name.
constexpr int32_t kAvahiServerRunning = 2;
// A running daemon answers at once; the limit only matters for one that
// hangs, and leaves room for a loaded machine.
constexpr uint64_t kAvahiAnswerMicroseconds = 2 * 1000 * 1000;

// One message of Avahi's server object, answered within the time above;
// nullptr when it was not. The daemon is not started for the question.
sd_bus_message* askAvahi(sd_bus* bus, const char* method) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, kAvahiService, "/",
                                     kAvahiServerInterface, method) < 0) {
    return nullptr;
  }
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_set_auto_start(call, 0) < 0 ||
      sd_bus_call(bus, call, kAvahiAnswerMicroseconds, nullptr, &reply) < 0) {
    reply = nullptr;
  }
  sd_bus_message_unref(call);
  return reply;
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
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  std::optional<std::string> name;
  int32_t state = 0;
  sd_bus_message* stateReply = askAvahi(bus, "GetState");
  if (stateReply != nullptr &&
      sd_bus_message_read(stateReply, "i", &state) >= 0 &&
      state == kAvahiServerRunning) {
    sd_bus_message* nameReply = askAvahi(bus, "GetHostNameFqdn");
    const char* text = nullptr;
    if (nameReply != nullptr &&
        sd_bus_message_read(nameReply, "s", &text) >= 0 && text != nullptr &&
        *text != '\0') {
      name = text;
    }
    sd_bus_message_unref(nameReply);
  }
  sd_bus_message_unref(stateReply);
  sd_bus_flush_close_unref(bus);
  return name;
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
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

std::vector<std::string> previewURLs(
    uint16_t port, const std::optional<std::string>& hostName,
    const std::vector<std::string>& addresses) {
  const std::string portText = ":" + std::to_string(port) + "/";
  std::vector<std::string> urls;
  const auto add = [&](const std::string& host) {
    std::string url = "http://" + host + portText;
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) {
      urls.push_back(std::move(url));
    }
  };
  if (hostName && !hostName->empty()) add(*hostName);
  std::vector<Classified> classified;
  for (const std::string& text : addresses)
    classified.push_back(classify(text));
  for (Kind kind : {Kind::kIPv4, Kind::kIPv6, Kind::kLoopback}) {
    for (const Classified& address : classified) {
      if (address.kind == kind) add(address.host);
    }
  }
  return urls;
}

}  // namespace hostkit
