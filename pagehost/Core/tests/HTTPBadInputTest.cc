// Clients that misbehave: silent, slow, resetting, not reading, sending
// garbage. Whatever they do, other clients keep being served, memory stays
// bounded, and nothing is left behind (the fixture checks descriptors,
// sources, timers and connections at the end).
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pagehost/Core/tests/HTTPTestSupport.h"

namespace httptest {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kSanitizerFactor = 4;
#else
constexpr size_t kSanitizerFactor = 1;
#endif

// Resident memory of this process, in bytes.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

class HTTPBadInputTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    root_.write("index.html", "still here");
    startServer();
  }

  void expectStillServing() {
    std::optional<Response> response =
        fetch(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "still here");
  }

  // A file of about 64 MiB in the pattern of patternBytes.
  void writeLargeFile() {
    std::ofstream out(root_.at("large.bin"), std::ios::binary);
    // A whole number of pattern periods, so that pieces join seamlessly.
    const std::string piece = patternBytes(251 * 4096);
    for (int i = 0; i < 66; ++i) out.write(piece.data(), piece.size());
  }
};

TEST_F(HTTPBadInputTest, ThousandSilentConnections) {
  // Each connection takes a descriptor on both sides.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t saved = limit.rlim_cur;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &limit);
  const size_t count =
      limit.rlim_cur >= 4096 ? 1000 : (limit.rlim_cur - 64) / 2;

  {
    std::vector<RawClient> silent;
    for (size_t i = 0; i < count; ++i) {
      silent.push_back(RawClient::connectTo(port_));
      ASSERT_TRUE(silent.back().connected()) << i;
    }
    ASSERT_TRUE(dispatch::testing::eventually(
        [&] { return server_->numberOfHTTPConnections() == count; }));
    expectStillServing();
  }
  EXPECT_TRUE(waitForNoConnections());
  limit.rlim_cur = saved;
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(HTTPBadInputTest, ResetsInTheMiddleOfALargeBody) {
  writeLargeFile();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    RawClient client = RawClient::connectTo(port_);
    ASSERT_TRUE(client.send("GET /large.bin HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readResponse(false));
    // Some of the body, more each round, then a reset.
    const std::string body = client.readBytes(round * 700000);
    EXPECT_EQ(body.size(), round * 700000u);
    EXPECT_TRUE(body == patternBytes(body.size())) << "body differs";
    client.reset();
  }
  EXPECT_TRUE(waitForNoConnections());
  expectStillServing();
}

TEST_F(HTTPBadInputTest, ClientsThatStopReadingHoldBoundedMemory) {
  writeLargeFile();
  const size_t before = residentBytes();
  std::vector<RawClient> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(RawClient::connectTo(port_));
    ASSERT_TRUE(stalled.back().send("GET /large.bin HTTP/1.1\r\n\r\n"));
  }
  // Each stalled connection has its head and its first pieces on the way;
  // the server reads no further than the socket takes.
  for (RawClient& client : stalled) ASSERT_TRUE(client.readResponse(false));
  expectStillServing();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectStillServing();
  // 20 x 64 MiB would be 1.25 GiB; what may wait is 512 KiB a connection
  // plus the read buffer of each response (a sanitizer's shadow memory
  // multiplies what the process touches).
  EXPECT_LT(residentBytes(), before + kSanitizerFactor * 96 * 1024 * 1024);
  server_->stop();
  for (RawClient& client : stalled) EXPECT_TRUE(client.readUntilClosed());
}

TEST_F(HTTPBadInputTest, GarbageGetsBadRequestOrClose) {
  std::mt19937 random(20240305);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::string garbage(1 + random() % 3000, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    // Ended, so that the server has a line to judge rather than a line
    // to wait for.
    garbage += i % 2 == 0 ? "\r\n\r\n" : "\r\n";
    RawClient client = RawClient::connectTo(port_);
    ASSERT_TRUE(client.send(garbage));
    std::optional<std::string> answer = client.readUntilClosed();
    ASSERT_TRUE(answer) << "the server neither answered nor closed";
    if (!answer->empty()) {
      EXPECT_EQ(answer->substr(0, 24), "HTTP/1.1 400 Bad Request");
    }
  }
  expectStillServing();
}

TEST_F(HTTPBadInputTest, SlowAndSilentClientsAreClosedAfterThirtySeconds) {
  RawClient silent = RawClient::connectTo(port_);
  // A line started but never ended; then a byte a second that never ends
  // it either: the time counts from the start of the line.
  RawClient halfway = RawClient::connectTo(port_);
  ASSERT_TRUE(halfway.send("GET /index.html HT"));
  RawClient trickling = RawClient::connectTo(port_);
  std::atomic<bool> closed{false};
  std::thread drip([&] {
    const std::string line = "GET /index.html HTTP/1.1 and so on and on";
    for (size_t i = 0; i < 90 && !closed; ++i) {
      if (!trickling.send(line.substr(i % line.size(), 1))) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  expectStillServing();
  EXPECT_EQ(silent.readUntilClosed(60), "");
  EXPECT_EQ(halfway.readUntilClosed(60), "");
  EXPECT_EQ(trickling.readUntilClosed(60), "");
  closed = true;
  drip.join();
  expectStillServing();
}

}  // namespace
}  // namespace httptest
