// The listener where the machine is not as expected: no IPv6 at all, and
// the port the system gave IPv4 already taken on the IPv6 side. Faults are
// injected by this binary's own socket() and bind(), which stand in front
// of the C library's for the whole process.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace {

std::atomic<bool> gRefuseIPv6{false};
std::atomic<int> gIPv6BindClashes{0};

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  using Real = int (*)(int, int, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "socket"));
  if (domain == AF_INET6 && gRefuseIPv6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return real(domain, type, protocol);
}

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  using Real = int (*)(int, const sockaddr*, socklen_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "bind"));
  if (address->sa_family == AF_INET6 && gIPv6BindClashes > 0) {
    --gIPv6BindClashes;
    errno = EADDRINUSE;
    return -1;
  }
  return real(fd, address, length);
}

namespace httptest {
namespace {

class HTTPListenFallbackTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    root_.write("index.html", "served");
    server_->setInterface(std::nullopt);  // 0.0.0.0 and ::
  }
  void TearDown() override {
    gRefuseIPv6 = false;
    gIPv6BindClashes = 0;
    HTTPServerTest::TearDown();
  }
};

TEST_F(HTTPListenFallbackTest, WithoutIPv6TheServerListensOnIPv4) {
  gRefuseIPv6 = true;
  base::ErrorValue error;
  ASSERT_TRUE(server_->start(&error)) << error.toString();
  const uint16_t port = server_->listeningPort();
  EXPECT_NE(port, 0);
  std::optional<Response> response = fetch(port, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "served");
  // The next start tries IPv6 again.
  server_->stop();
  gRefuseIPv6 = false;
  ASSERT_TRUE(server_->start(&error)) << error.toString();
  EXPECT_TRUE(RawClient::connectTo(server_->listeningPort()).connected());
}

TEST_F(HTTPListenFallbackTest, PortClashOnTheIPv6SideIsRetried) {
  gIPv6BindClashes = 3;
  base::ErrorValue error;
  ASSERT_TRUE(server_->start(&error)) << error.toString();
  EXPECT_EQ(gIPv6BindClashes.load(), 0);
  std::optional<Response> response =
      fetch(server_->listeningPort(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "served");
}

TEST_F(HTTPListenFallbackTest, AClashOnAChosenPortIsReported) {
  server_->setPort(40000 + static_cast<uint16_t>(getpid() % 20000));
  gIPv6BindClashes = 1;
  base::ErrorValue error;
  EXPECT_FALSE(server_->start(&error));
  EXPECT_EQ(error.domain, base::kPOSIXErrorDomain);
  EXPECT_EQ(error.code, EADDRINUSE);
  EXPECT_FALSE(server_->isRunning());
}

TEST_F(HTTPListenFallbackTest, ClashesWithoutEndAreReported) {
  gIPv6BindClashes = 1000;
  base::ErrorValue error;
  EXPECT_FALSE(server_->start(&error));
  EXPECT_EQ(error.code, EADDRINUSE);
  EXPECT_EQ(error.failureReason, "Error in bind() function");
  EXPECT_FALSE(server_->isRunning());
}

}  // namespace
}  // namespace httptest
