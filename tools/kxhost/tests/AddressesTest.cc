// The preview's URLs from a machine's addresses: the published name first,
// IPv4, IPv6 a browser can open, loopback last; and this machine's own
// interfaces as the system lists them.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/kxhost/Addresses.h"

namespace {

using Strings = std::vector<std::string>;

TEST(AddressesTest, URLsInTheOrderAPersonTriesThem) {
  const struct {
    const char* name;
    std::optional<std::string> hostName;
    Strings addresses;
    Strings urls;
  } kCases[] = {
      {"loopback only",
       std::nullopt,
       {"127.0.0.1", "::1"},
       {"http://127.0.0.1:8080/", "http://[::1]:8080/"}},
      {"name, both families, loopback last",
       "desk.local",
       {"127.0.0.1", "192.168.1.20", "::1", "2001:db8::20", "10.0.0.5"},
       {"http://desk.local:8080/", "http://192.168.1.20:8080/",
        "http://10.0.0.5:8080/", "http://[2001:db8::20]:8080/",
        "http://127.0.0.1:8080/", "http://[::1]:8080/"}},
      {"link-local IPv6 left out, link-local IPv4 kept",
       std::nullopt,
       {"fe80::1", "febf::2", "169.254.77.1", "fd00::7"},
       {"http://169.254.77.1:8080/", "http://[fd00::7]:8080/"}},
      {"repeats, unspecified and non-addresses left out",
       "",
       {"192.168.1.20", "192.168.1.20", "::", "eth0", "", "127.1.2.3"},
       {"http://192.168.1.20:8080/", "http://127.1.2.3:8080/"}},
      {"IPv4-mapped IPv6 is IPv6 text",
       std::nullopt,
       {"::ffff:192.0.2.1"},
       {"http://[::ffff:192.0.2.1]:8080/"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostkit::previewURLs(8080, c.hostName, c.addresses), c.urls);
  }
}

TEST(AddressesTest, ThisMachinesInterfacesIncludeLoopback) {
  const Strings addresses = hostkit::interfaceAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"),
            addresses.end())
      << testing::PrintToString(addresses);
  for (const std::string& address : addresses) {
    EXPECT_EQ(address.find('%'), std::string::npos) << address;
  }
}

}  // namespace
