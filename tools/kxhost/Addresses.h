// Addresses: where a device on the network can open a preview served on
// every interface of this machine. Used by Preview::urls().
//
// The order is the order a person should try them in: the name the DNS-SD
// daemon publishes for this machine (it survives a change of address), the
// IPv4 addresses, the IPv6 addresses a browser can open, and last the
// loopback addresses, which reach this machine only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostkit {

// How long publishedHostName waits for the daemon at most. A running
// daemon answers within milliseconds; only one that hangs costs this.
inline constexpr std::chrono::milliseconds kHostNameWait{500};

// The ".local" host name the Avahi daemon publishes ("desk.local"), asked
// on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the system's) in one
// exchange; nothing when no daemon runs there (answered at once), when it
// has not settled on its name yet, or when it does not answer within
// kHostNameWait. Never starts a daemon.
std::optional<std::string> publishedHostName();

// The numeric addresses of the interfaces that are up, in the system's
// order, without the zone of IPv6 addresses.
std::vector<std::string> interfaceAddresses();

// The URLs "http://HOST:port/" a browser can open, in the order above:
// hostName first when it is given, then every IPv4 address that is not
// loopback, every IPv6 address that is neither loopback nor link-local (in
// brackets: a browser takes no zone in a URL, and a link-local address is
// useless without one), then the loopback addresses. Texts that are no
// numeric address, and repeats, are left out. Each URL opens page (an
// absolute path); with an accessKey, each but the loopback ones carries it
// as the query parameter pagebook::protocol::kAccessKeyParameter.
std::vector<std::string> previewURLs(uint16_t port,
                                     const std::optional<std::string>& hostName,
                                     const std::vector<std::string>& addresses,
                                     const std::string& page = "/",
                                     const std::string& accessKey = "");

}  // namespace hostkit
