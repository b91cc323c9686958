// The preview's URLs from a machine's addresses: the published name first,
// IPv4, IPv6 a browser can open, loopback last; this machine's own
// interfaces as the system lists them; and the published name as an Avahi
// daemon gives it, or not: one that runs, one that has not settled on its
// name, one that never answers, none, and no system bus at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "hostlink/tests/SessionBus.h"
#include "tools/kxhost/Addresses.h"

namespace {

using Strings = std::vector<std::string>;

// An Avahi daemon on a private bus: it owns the daemon's name and answers
// the questions of its server object as one that runs or one that is still
// registering its name would, or takes them and never answers. It notes
// every question, and when the one who asked has left the bus.
class FakeAvahi {
 public:
  enum class Kind { kRunning, kRegistering, kSilent };

  FakeAvahi(const std::string& address, Kind kind)
      : kind_(kind), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (sd_bus_new(&bus_) < 0 ||
        sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.Avahi", 0) < 0 ||
        sd_bus_add_filter(bus_, nullptr, &FakeAvahi::onMessage, this) < 0 ||
        sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", &FakeAvahi::onOwnerChanged,
                            this) < 0 ||
        !stop_) {
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeAvahi() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
  }

  bool ok() const { return ok_; }

  // The methods asked, in order, once the one who asked has left the bus:
  // the bus hands on all it sent before it tells that it left.
  Strings questionsOfOneWhoLeft() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return askerLeft_; });
    return questions_;
  }

 private:
  static int onMessage(sd_bus_message* message, void* self, sd_bus_error*) {
    return static_cast<FakeAvahi*>(self)->answer(message);
  }

  static int onOwnerChanged(sd_bus_message* message, void* self,
                            sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 &&
        *newOwner == '\0') {
      static_cast<FakeAvahi*>(self)->left(name);
    }
    return 0;
  }

  void left(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      if (name != asker_) return;
      askerLeft_ = true;
    }
    changed_.notify_all();
  }

  int answer(sd_bus_message* message) {
    if (!sd_bus_message_is_method_call(message, "org.freedesktop.Avahi.Server",
                                       nullptr)) {
      return 0;
    }
    const std::string method = sd_bus_message_get_member(message);
    {
      std::lock_guard lock(mutex_);
      questions_.push_back(method);
      asker_ = sd_bus_message_get_sender(message);
    }
    if (kind_ == Kind::kSilent) return 1;
    if (method == "GetState") {
      // AVAHI_SERVER_RUNNING, AVAHI_SERVER_REGISTERING.
      sd_bus_reply_method_return(message, "i", kind_ == Kind::kRunning ? 2 : 1);
    } else if (method == "GetHostNameFqdn") {
      sd_bus_reply_method_return(message, "s", "desk.local");
    }
    return 1;
  }

  void serve() {
    for (;;) {
      const int processed = sd_bus_process(bus_, nullptr);
      if (processed < 0) return;
      if (processed > 0) continue;
      pollfd ready[] = {
          {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
          {stop_.get(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents != 0) return;
    }
  }

  const Kind kind_;
  sd_bus* bus_ = nullptr;
  base::UniqueFd stop_;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  Strings questions_;
  std::string asker_;
  bool askerLeft_ = false;
};

// DBUS_SYSTEM_BUS_ADDRESS set while it lives, and restored.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) {
    if (const char* previous = std::getenv(kName)) previous_ = previous;
    ::setenv(kName, address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (previous_) {
      ::setenv(kName, previous_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr char kName[] = "DBUS_SYSTEM_BUS_ADDRESS";
  std::optional<std::string> previous_;
};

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

// A page other than the index, and a private preview's key: every URL but
// the loopback ones carries the key, the published name's too.
TEST(AddressesTest, PagesAndTheKeyOfAPrivatePreview) {
  const Strings addresses{"127.0.0.1", "192.168.1.5", "::1", "fd00::5"};
  const struct {
    const char* page;
    const char* key;
    Strings urls;
  } kCases[] = {
      {"/.pagehost/",
       "",
       {"http://desk.local:8080/.pagehost/",
        "http://192.168.1.5:8080/.pagehost/",
        "http://[fd00::5]:8080/.pagehost/", "http://127.0.0.1:8080/.pagehost/",
        "http://[::1]:8080/.pagehost/"}},
      {"/",
       "Key_of-twenty-two-char",
       {"http://desk.local:8080/?pagehost-key=Key_of-twenty-two-char",
        "http://192.168.1.5:8080/?pagehost-key=Key_of-twenty-two-char",
        "http://[fd00::5]:8080/?pagehost-key=Key_of-twenty-two-char",
        "http://127.0.0.1:8080/", "http://[::1]:8080/"}},
      {"/.pagehost/",
       "Key_of-twenty-two-char",
       {"http://desk.local:8080/.pagehost/?pagehost-key=Key_of-twenty-two-char",
        "http://192.168.1.5:8080/.pagehost/"
        "?pagehost-key=Key_of-twenty-two-char",
        "http://[fd00::5]:8080/.pagehost/?pagehost-key=Key_of-twenty-two-char",
        "http://127.0.0.1:8080/.pagehost/", "http://[::1]:8080/.pagehost/"}},
      {"/a.html?x=1",
       "Key_of-twenty-two-char",
       {"http://desk.local:8080/a.html?x=1&pagehost-key=Key_of-twenty-two-char",
        "http://192.168.1.5:8080/"
        "a.html?x=1&pagehost-key=Key_of-twenty-two-char",
        "http://[fd00::5]:8080/a.html?x=1&pagehost-key=Key_of-twenty-two-char",
        "http://127.0.0.1:8080/a.html?x=1", "http://[::1]:8080/a.html?x=1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.key);
    EXPECT_EQ(hostkit::previewURLs(8080, std::string("desk.local"), addresses,
                                   c.page, c.key),
              c.urls);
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

// The daemon is asked once per call, both questions at once. One that
// never answers costs the caller kHostNameWait at most and gives no name,
// as one that is not there does (the bus answers for it at once).
TEST(AddressesTest, PublishedHostNameAsTheDaemonGivesIt) {
  const struct {
    const char* name;
    std::optional<FakeAvahi::Kind> daemon;
    std::optional<std::string> published;
  } kCases[] = {
      {"a running daemon", FakeAvahi::Kind::kRunning, "desk.local"},
      {"a daemon still registering its name", FakeAvahi::Kind::kRegistering,
       std::nullopt},
      {"a daemon that does not answer", FakeAvahi::Kind::kSilent, std::nullopt},
      {"no daemon", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A bus of the case's own, where no daemon of another case may still
    // hold the name.
    hostlink::test::SessionBus bus;
    ASSERT_TRUE(bus.ok());
    SystemBusAddress systemBus(bus.address());
    std::optional<FakeAvahi> daemon;
    if (c.daemon) {
      daemon.emplace(bus.address(), *c.daemon);
      ASSERT_TRUE(daemon->ok());
    }
    EXPECT_EQ(hostkit::publishedHostName(), c.published);
    if (daemon) {
      Strings asked = daemon->questionsOfOneWhoLeft();
      std::sort(asked.begin(), asked.end());
      EXPECT_EQ(asked, (Strings{"GetHostNameFqdn", "GetState"}));
    }
  }
}

TEST(AddressesTest, NoPublishedHostNameWithoutASystemBus) {
  SystemBusAddress systemBus("unix:path=/nonexistent/system_bus_socket");
  EXPECT_EQ(hostkit::publishedHostName(), std::nullopt);
}

}  // namespace
