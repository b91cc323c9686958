/*
 * Implements the QueueSocket test support: a delegate that checks every notice and records it as a
 * line of text, a blocking loopback client, descriptor counting, the leak-checking fixture and the
 * ConnectedPair setup. Each delegate notice first passes check(), then record() appends its text
 * under the mutex and wakes every waitUntil() caller, which re-tests its predicate against
 * events_. The WarmUp environment runs once before any test and stores settledDescriptors, the
 * baseline each SetUp waits for. ConnectedPair::open waits for the listener's "accept" event
 * before taking the accepted socket and giving it its own delegate.
 */
#include "pagehost/Socket/tests/QueueSocketTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/RetryOnEintr.h"
#include "dispatch/ReadinessSource.h"
#include "dispatch/Semaphore.h"
#include "dispatch/Timer.h"
#include "gtest/gtest.h"

namespace sockettest {
namespace {

using Clock = std::chrono::steady_clock;

// Gives an empty string when there is no error; the pointer is only valid while the optional it
// came from lives.
const char* errorText(const std::optional<base::ErrorValue>& error) {
  return error ? error->description.c_str() : "";
}

// The descriptors open once the reactor and the worker pool exist.
size_t settledDescriptors = 0;

// Starts the reactor (which keeps descriptors of its own for good) before
// any test counts descriptors.
class WarmUp : public ::testing::Environment {
 public:
  // fired.wait() returns only after the timer task has run on a queue, so the reactor is running
  // before the baseline count is taken.
  void SetUp() override {
    auto queue = dispatch::SerialQueue::create("test.warm-up");
    dispatch::Semaphore fired(0);
    auto timer = dispatch::Timer::oneShot(std::chrono::milliseconds(1), queue,
                                          [&fired] { fired.signal(); });
    fired.wait();
    settledDescriptors = openDescriptorCount();
  }
};

// Registration at namespace scope makes gtest set this environment up before the first test; the
// pointer itself is never used.
const auto* const kWarmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace

// --- RecordingDelegate.

RecordingDelegate::RecordingDelegate(uint32_t offered)
    : QueueSocketDelegate(offered),
      queue_(dispatch::SerialQueue::create("test.delegate")) {}

void RecordingDelegate::check(Operation op,
                              const std::shared_ptr<QueueSocket>& sock) {
  EXPECT_TRUE(offers(op)) << "operation " << op << " is not offered";
  EXPECT_TRUE(queue_->isCurrent()) << "notice off the delegate queue";
  std::lock_guard lock(mutex_);
  // Compares ownership, not addresses, so an expired weak_ptr still matches its socket; the
  // weak_ptr keeps the control block alive, so a later socket can never share it.
  auto same = [&](const std::weak_ptr<QueueSocket>& gone) {
    return !gone.owner_before(sock) && !sock.owner_before(gone);
  };
  // A listener may listen again after its close; a connection never comes
  // back.
  if (op == kSocketDidAcceptNewSocket ||
      op == kNewSocketQueueForConnectionFromAddress) {
    // Removing the listener from disconnected_ lets its notices after a new listen pass the loop
    // below.
    std::erase_if(disconnected_, same);
  }
  for (const std::weak_ptr<QueueSocket>& gone : disconnected_) {
    EXPECT_FALSE(same(gone)) << "notice after the disconnect notice";
  }
}

void RecordingDelegate::record(std::string event) {
  // The observer is copied under the lock and called after it is released, so an observer may call
  // events() or another locked method without deadlocking.
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    observer = observer_;
  }
  // Waiters are woken after the push, so every predicate they test already sees the new event.
  changed_.notify_all();
  if (observer) observer(event);
}

std::vector<std::string> RecordingDelegate::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingDelegate::waitUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, which is why the predicates may read events_ and
  // acceptedCount_ directly; the result is the predicate's last value, false after kHangSeconds.
  return changed_.wait_for(lock, std::chrono::seconds(kHangSeconds), done);
}

bool RecordingDelegate::waitForEvent(std::string_view prefix) {
  return waitUntil([&] {
    for (const std::string& event : events_) {
      // A plain prefix test: "read" matches "read 3 'x'" but also "read-stream-closed".
      if (event.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  });
}

bool RecordingDelegate::waitForCount(size_t count) {
  return waitUntil([&] { return events_.size() >= count; });
}

bool RecordingDelegate::waitForAccepted(size_t count) {
  return waitUntil([&] { return acceptedCount_ >= count; });
}

void RecordingDelegate::flush() {
  // The queue is serial, so when this empty task has run, every task submitted before it has run
  // too.
  queue_->sync([] {});
}

std::shared_ptr<QueueSocket> RecordingDelegate::takeAccepted() {
  std::lock_guard lock(mutex_);
  // Returns nullptr when nothing is waiting; taking a socket leaves acceptedCount_ unchanged,
  // since that counts every accept.
  if (accepted_.empty()) return nullptr;
  std::shared_ptr<QueueSocket> sock = std::move(accepted_.front());
  accepted_.pop_front();
  return sock;
}

size_t RecordingDelegate::acceptedCount() const {
  std::lock_guard lock(mutex_);
  return acceptedCount_;
}

std::optional<base::ErrorValue> RecordingDelegate::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

void RecordingDelegate::setExtensions(std::vector<double> read,
                                      std::vector<double> write) {
  std::lock_guard lock(mutex_);
  // Replaces both queues; earlier unused answers are dropped.
  readExtensions_.assign(read.begin(), read.end());
  writeExtensions_.assign(write.begin(), write.end());
}

void RecordingDelegate::setObserver(
    std::function<void(const std::string&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::shared_ptr<dispatch::SerialQueue>
RecordingDelegate::newSocketQueueForConnectionFromAddress(
    const sockaddr_storage&, const std::shared_ptr<QueueSocket>& sock) {
  check(kNewSocketQueueForConnectionFromAddress, sock);
  // Every accepted connection gets a fresh serial queue of its own.
  return dispatch::SerialQueue::create("test.accepted");
}

void RecordingDelegate::socketDidAcceptNewSocket(
    const std::shared_ptr<QueueSocket>& sock,
    std::shared_ptr<QueueSocket> newSocket) {
  check(kSocketDidAcceptNewSocket, sock);
  {
    std::lock_guard lock(mutex_);
    accepted_.push_back(std::move(newSocket));
    ++acceptedCount_;
  }
  record("accept");
}

void RecordingDelegate::socketDidDisconnect(
    const std::shared_ptr<QueueSocket>& sock,
    const std::optional<base::ErrorValue>& error) {
  check(kSocketDidDisconnect, sock);
  {
    std::lock_guard lock(mutex_);
    // Only a weak_ptr is kept, so recording a disconnect does not keep the socket alive;
    // lastError_ is overwritten by each disconnect.
    disconnected_.push_back(sock);
    lastError_ = error;
  }
  if (!error) {
    record("disconnect");
  } else if (error->domain == kQueueSocketErrorDomain) {
    record("disconnect " + std::to_string(error->code) + " " +
           errorText(error));
  } else {
    EXPECT_EQ(error->domain, base::kPOSIXErrorDomain);
    record("disconnect posix " + error->failureReason.value_or("?"));
  }
}

void RecordingDelegate::socketDidReadData(
    const std::shared_ptr<QueueSocket>& sock, Bytes data, int64_t tag) {
  check(kSocketDidReadData, sock);
  record("read " + std::to_string(tag) + " '" +
         printable(std::string_view(reinterpret_cast<const char*>(data.data()),
                                    data.size())) +
         "'");
}

void RecordingDelegate::socketDidReadPartialDataOfLength(
    const std::shared_ptr<QueueSocket>& sock, uint64_t length, int64_t tag) {
  check(kSocketDidReadPartialDataOfLength, sock);
  record("partial-read " + std::to_string(tag) + " " + std::to_string(length));
}

namespace {
std::string timeoutEvent(const char* kind, int64_t tag, double elapsed,
                         uint64_t bytesDone) {
  // Output longer than 95 characters is cut off. Example: tag 3, elapsed 0.5, 0 bytes gives
  // "timeout-read 3 0.5 0".
  char text[96];
  std::snprintf(text, sizeof(text), "timeout-%s %lld %.1f %llu", kind,
                static_cast<long long>(tag), elapsed,
                static_cast<unsigned long long>(bytesDone));
  return text;
}

double nextExtension(std::deque<double>* extensions) {
  // Returns 0 once the queue is empty, matching the header's "0 once used up".
  if (extensions->empty()) return 0;
  double extension = extensions->front();
  extensions->pop_front();
  return extension;
}
}  // namespace

double RecordingDelegate::socketShouldTimeoutReadWithTag(
    const std::shared_ptr<QueueSocket>& sock, int64_t tag, double elapsed,
    uint64_t bytesDone) {
  check(kSocketShouldTimeoutReadWithTag, sock);
  record(timeoutEvent("read", tag, elapsed, bytesDone));
  std::lock_guard lock(mutex_);
  return nextExtension(&readExtensions_);
}

void RecordingDelegate::socketDidCloseReadStream(
    const std::shared_ptr<QueueSocket>& sock) {
  check(kSocketDidCloseReadStream, sock);
  record("read-stream-closed");
}

void RecordingDelegate::socketDidWriteDataWithTag(
    const std::shared_ptr<QueueSocket>& sock, int64_t tag) {
  check(kSocketDidWriteDataWithTag, sock);
  record("write " + std::to_string(tag));
}

void RecordingDelegate::socketDidWritePartialDataOfLength(
    const std::shared_ptr<QueueSocket>& sock, uint64_t length, int64_t tag) {
  check(kSocketDidWritePartialDataOfLength, sock);
  EXPECT_GT(length, 0u);
  record("partial-write " + std::to_string(tag));
}

double RecordingDelegate::socketShouldTimeoutWriteWithTag(
    const std::shared_ptr<QueueSocket>& sock, int64_t tag, double elapsed,
    uint64_t bytesDone) {
  check(kSocketShouldTimeoutWriteWithTag, sock);
  // Bytes done depends on the kernel's buffers; only its presence counts.
  record(timeoutEvent("write", tag, elapsed, bytesDone > 0 ? 1 : 0));
  std::lock_guard lock(mutex_);
  return nextExtension(&writeExtensions_);
}

// --- Bytes.

std::string printable(std::string_view bytes) {
  std::string text;
  // Only CR and LF are escaped: "a\r\n" becomes a\r\n written out as five visible characters.
  for (char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- TestClient.

TestClient TestClient::connectTo(uint16_t port, int family) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TestClient();
  int result;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    result =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    result =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  // A failed connect closes its socket, so a failed client holds no descriptor and has fd() == -1.
  if (result != 0) {
    ::close(fd);
    return TestClient();
  }
  return TestClient(fd);
}

TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TestClient::~TestClient() { close(); }

bool TestClient::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = base::retryOnEintr(
        [&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string TestClient::receive(size_t count) {
  std::string received;
  const auto deadline = Clock::now() + std::chrono::seconds(kHangSeconds);
  char chunk[65536];
  while (received.size() < count && Clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    // The 100 ms poll lets the loop notice the deadline even when no data arrives.
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = base::retryOnEintr([&] {
      // The read is capped at the bytes still wanted, so bytes past count stay in the socket for a
      // later call.
      return ::recv(fd_, chunk,
                    std::min(sizeof(chunk), count - received.size()), 0);
    });
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

std::optional<std::string> TestClient::receiveUntilEOF() {
  std::string received;
  const auto deadline = Clock::now() + std::chrono::seconds(kHangSeconds);
  char chunk[65536];
  while (Clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = base::retryOnEintr(
        [&] { return ::recv(fd_, chunk, sizeof(chunk), 0); });
    // End of stream and errors such as a reset both return what was read; only the deadline gives
    // nullopt.
    if (got <= 0) return received;
    received.append(chunk, static_cast<size_t>(got));
  }
  return std::nullopt;
}

void TestClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void TestClient::reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close() send a reset rather than an orderly end of stream.
  linger immediate{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediate, sizeof(immediate));
  close();
}

void TestClient::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool waitForFlags(const QueueSocket& sock, uint32_t mask, uint32_t expected) {
  const auto deadline = Clock::now() + std::chrono::seconds(kHangSeconds);
  while ((sock.flags() & mask) != expected) {
    // The flags are tested before the deadline, so a match found at the deadline still counts.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// --- Descriptors.

size_t openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  // Returns 0 when /proc/self/fd cannot be opened.
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // opendir holds one descriptor of its own while listing, so it is subtracted.
  return count - 1;  // The listing's own descriptor.
}

namespace {

// Waits until count() == expected; returns the last count seen.
size_t waitForCountOf(size_t (*count)(), size_t expected) {
  const auto deadline = Clock::now() + std::chrono::seconds(kHangSeconds);
  size_t now = count();
  // Polls every 5 ms; the last count is returned so a failed EXPECT_EQ shows the value actually
  // seen.
  while (now != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = count();
  }
  return now;
}

}  // namespace

size_t waitForDescriptorCount(size_t count) {
  return waitForCountOf(&openDescriptorCount, count);
}

// --- SocketTest.

void SocketTest::SetUp() {
  // If an earlier test leaked, the wait times out and the leaked count becomes this test's
  // baseline, so the leak is not blamed on this test too.
  descriptorsAtStart_ = waitForDescriptorCount(settledDescriptors);
  // Between tests no source or timer lives on; a timer whose last firing
  // has only just run may take a moment to go.
  sourcesAtStart_ = waitForCountOf(&dispatch::ReadinessSource::liveCount, 0);
  timersAtStart_ = waitForCountOf(&dispatch::Timer::liveCount, 0);
}

void SocketTest::TearDown() {
  // Sockets release descriptors, sources and timers asynchronously, so each count is waited for
  // rather than read once.
  EXPECT_EQ(waitForDescriptorCount(descriptorsAtStart_), descriptorsAtStart_)
      << "descriptors left open";
  EXPECT_EQ(
      waitForCountOf(&dispatch::ReadinessSource::liveCount, sourcesAtStart_),
      sourcesAtStart_)
      << "readiness sources left alive";
  EXPECT_EQ(waitForCountOf(&dispatch::Timer::liveCount, timersAtStart_),
            timersAtStart_)
      << "timers left alive";
}

// --- ConnectedPair.

std::unique_ptr<ConnectedPair> ConnectedPair::open(uint32_t offered) {
  auto pair = std::make_unique<ConnectedPair>();
  // The listener's delegate offers only the accept notice.
  pair->listenerDelegate = std::make_shared<RecordingDelegate>(
      QueueSocketDelegate::kSocketDidAcceptNewSocket);
  pair->listener = QueueSocket::create(pair->listenerDelegate,
                                       pair->listenerDelegate->queue());
  base::ErrorValue error;
  if (!pair->listener->acceptOnInterface("localhost", 0, &error)) {
    ADD_FAILURE() << error.toString();
    return nullptr;
  }
  // Connects over IPv4, the default family of connectTo.
  pair->client = TestClient::connectTo(pair->listener->localPort());
  if (pair->client.fd() < 0 ||
      !pair->listenerDelegate->waitForEvent("accept")) {
    ADD_FAILURE() << "no connection";
    return nullptr;
  }
  // Taken only after the "accept" event, so the socket is already in accepted_.
  pair->server = pair->listenerDelegate->takeAccepted();
  pair->delegate = std::make_shared<RecordingDelegate>(offered);
  // The delegate is set synchronously, so it is in place before the pair is returned and before
  // the client can send.
  pair->server->synchronouslySetDelegate(pair->delegate,
                                         pair->delegate->queue());
  return pair;
}

ConnectedPair::~ConnectedPair() {
  if (server) {
    // An empty delegate and a null queue detach the test delegate before the disconnect.
    server->synchronouslySetDelegate(std::weak_ptr<QueueSocketDelegate>(),
                                     nullptr);
    server->disconnect();
  }
  if (listener) listener->disconnect();
  // Both queues are flushed so any notice already submitted runs before the delegates can be
  // destroyed.
  if (delegate) delegate->flush();
  listenerDelegate->flush();
}

}  // namespace sockettest
