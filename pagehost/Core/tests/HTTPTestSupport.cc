/*
 * Helpers for the HTTP server tests: scratch folders with files, a blocking loopback client that
 * parses responses, a runner for outside tools, a log sink and the fixture around one server.
 * RawClient keeps received but unconsumed bytes in pending_, so readResponse, readBytes and
 * readUntilClosed can be mixed on one stream in any order. SetUp starts the advertisement thread,
 * the leak check, log capture and a server on "localhost" rooted at root_. startServer stores the
 * port in use in port_. TearDown stops the server, waits for its registry to empty, then ends log
 * capture before the leak check finishes.
 */
#include "pagehost/Core/tests/HTTPTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/tests/TestFiles.h"
#include "pagehost/Logging/Log.h"

namespace httptest {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
std::string lowerCased(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// --- TempDir.

TempDir::TempDir() : dir_("pagehost-http") {
  // The failure is recorded, but construction goes on, so later writes fail on their own.
  if (!dir_.ok()) ADD_FAILURE() << "cannot make a scratch folder";
}

std::string TempDir::at(const std::string& relative) const {
  return dir_ / relative;
}

// Missing parent folders are made first, so a name such as "sub/page.html" works; the full path is
// returned, and tests can use it as an absolute request target.
std::string TempDir::write(const std::string& relative,
                           const std::string& bytes) {
  const fs::path file = at(relative);
  fs::create_directories(file.parent_path());
  if (!base::test::writeFile(file.string(), bytes)) {
    ADD_FAILURE() << "cannot write " << file;
  }
  return file.string();
}

std::string TempDir::makeFolder(const std::string& relative) {
  fs::create_directories(at(relative));
  return at(relative);
}

// The link's parent folders are made first; the target is stored as given, so a relative target
// resolves from the link's own folder.
void TempDir::symlink(const std::string& target, const std::string& relative) {
  fs::create_directories(fs::path(at(relative)).parent_path());
  fs::create_symlink(target, at(relative));
}

// Byte i is (from + i) mod 251, so from = 250 gives 250, 0, 1, …; patternBytes(n, k) equals the n
// bytes of patternBytes(k + n) that start at offset k.
std::string patternBytes(size_t count, size_t from) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<char>((from + i) % 251);
  return bytes;
}

// --- Response.

std::optional<std::string> Response::field(const std::string& name) const {
  // Names match without regard to case; a name that appears twice fails the test, and the later
  // value wins.
  std::optional<std::string> found;
  for (const auto& [fieldName, value] : fields) {
    if (lowerCased(fieldName) != lowerCased(name)) continue;
    EXPECT_FALSE(found.has_value()) << name << " came twice";
    found = value;
  }
  return found;
}

// Names are lower-cased and sorted, with duplicates kept, so tests can compare fields regardless
// of their order or case.
std::vector<std::string> Response::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(lowerCased(name));
  std::sort(names.begin(), names.end());
  return names;
}

// --- RawClient.

RawClient RawClient::connectTo(uint16_t port) {
  // IPv4 loopback only. Any failure returns an empty RawClient instead of failing the test;
  // callers such as fetch check connected().
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RawClient();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    ::close(fd);
    return RawClient();
  }
  return RawClient(fd);
}

// The address is parsed as IPv4, then as IPv6. Binding to it makes it the client's source address,
// and the server then connects back to the same address.
RawClient RawClient::connectFrom(const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(*v6);
  } else {
    return RawClient();
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RawClient();
  // Bound with port 0, then connected to the same address at port.
  const auto* at = reinterpret_cast<const sockaddr*>(&storage);
  // The port is still zero here because storage was zero-initialised, so the system picks the
  // source port; the same struct is then given the target port for connect.
  bool connected = bind(fd, at, length) == 0;
  if (storage.ss_family == AF_INET) {
    v4->sin_port = htons(port);
  } else {
    v6->sin6_port = htons(port);
  }
  connected = connected && connect(fd, at, length) == 0;
  if (!connected) {
    ::close(fd);
    return RawClient();
  }
  return RawClient(fd);
}

// The moved-from client is left with fd -1, so its destructor closes nothing.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    // The client's own socket is closed before it takes over the other client's socket, so that
    // socket is not leaked.
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

RawClient::~RawClient() { close(); }

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a send to a closed peer fail
// with an error instead of raising SIGPIPE, and any error or zero-byte send returns false.
bool RawClient::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits up to kHangSeconds for data, then does one recv of up to 64 KiB into pending_. A timeout,
// an error or an orderly close (recv returns 0) gives false.
bool RawClient::fill() {
  pollfd waiting{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiting, 1, kHangSeconds * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char buffer[65536];
  ssize_t n;
  do {
    n = recv(fd_, buffer, sizeof(buffer), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<Response> RawClient::readResponse(bool hasBody) {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  // The head keeps the CRLF that ends the last field line, so every line in the loop below ends in
  // CRLF; the erase also removes the blank line.
  const std::string head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);

  Response response;
  size_t lineEnd = head.find("\r\n");
  response.statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK", characters 9 to 11 are "200"; a shorter status line leaves status at its
  // default.
  if (response.statusLine.size() >= 12) {
    response.status = std::atoi(response.statusLine.substr(9, 3).c_str());
  }
  for (size_t start = lineEnd + 2; start < head.size();) {
    const size_t next = head.find("\r\n", start);
    const std::string line = head.substr(start, next - start);
    const size_t colon = line.find(": ");
    // A line without ": " fails the test and is skipped.
    EXPECT_NE(colon, std::string::npos) << "field line: " << line;
    if (colon != std::string::npos) {
      response.fields.emplace_back(line.substr(0, colon),
                                   line.substr(colon + 2));
    }
    start = next + 2;
  }
  // Without a body, whatever follows the head stays in pending_ for readBytes or readUntilClosed.
  if (!hasBody) return response;
  const std::optional<std::string> length = response.field("Content-Length");
  // Only Content-Length framing is read; with no such field the body is empty.
  const size_t bodyLength = length ? std::stoull(*length) : 0;
  while (pending_.size() < bodyLength) {
    if (!fill()) return std::nullopt;
  }
  response.body = pending_.substr(0, bodyLength);
  pending_.erase(0, bodyLength);
  return response;
}

// Starts with whatever is already buffered, then polls in 100 ms steps. It returns the bytes
// collected once the peer closes or resets, and nullopt if the socket is still open at the
// deadline.
std::optional<std::string> RawClient::readUntilClosed(int timeoutSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::string all = std::move(pending_);
  pending_.clear();
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as a close, so a response cut off by the server still gives back its partial
    // bytes.
    if (n < 0 && errno == ECONNRESET) return all;
    if (n <= 0) return all;
    all.append(buffer, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Returns fewer than count bytes if the stream ends or fill times out first.
std::string RawClient::readBytes(size_t count) {
  while (pending_.size() < count) {
    if (!fill()) break;
  }
  std::string bytes = pending_.substr(0, count);
  pending_.erase(0, bytes.size());
  return bytes;
}

// SO_LINGER with a zero timeout makes the following close abort the connection with a reset
// instead of an orderly shutdown.
void RawClient::reset() {
  if (fd_ < 0) return;
  linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  close();
}

void RawClient::close() {
  // fd_ becomes -1 before the close, so repeated calls and the destructor do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<Response> fetch(uint16_t port, const std::string& request,
                              bool hasBody) {
  // The client is local, so the connection closes when fetch returns.
  RawClient client = RawClient::connectTo(port);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  return client.readResponse(hasBody);
}

// --- Tools.

ToolResult runTool(const std::vector<std::string>& argv) {
  // stdin comes from /dev/null and stdout and stderr go to files in a scratch folder; the files
  // are read only after waitpid, so the output is complete. If the spawn fails, result is returned
  // as it was constructed.
  ToolResult result;
  TempDir scratch;
  const std::string outPath = scratch.at("out");
  const std::string errPath = scratch.at("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

bool requireTool(const std::string& name) {
  // Uses the shell's "command -v" to test whether the tool is on PATH. If it is not, the install
  // script runs once and the check is repeated; if it still fails, the test fails.
  const auto onPath = [&] {
    return runTool({"sh", "-c", "command -v " + name}).status == 0;
  };
  if (onPath()) return true;
  runTool({PROJECT_SOURCE_DIR "/scripts/install-deps"});
  if (onPath()) return true;
  ADD_FAILURE() << name << " is missing and scripts/install-deps did not "
                << "bring it";
  return false;
}

// --- CapturedLog.

std::shared_ptr<CapturedLog> CapturedLog::start() {
  auto log = std::make_shared<CapturedLog>();
  // The logger is registered as soon as it is made, so it captures messages from the start of the
  // test.
  Log::addLogger(log);
  return log;
}

void CapturedLog::stop() {
  // The logger is removed before the flush.
  Log::removeLogger(shared_from_this());
  Log::flushLog();
}

void CapturedLog::logMessage(const std::shared_ptr<const LogMessage>& record) {
  // Guarded because texts() may copy texts_ while messages are being appended.
  std::lock_guard lock(mutex_);
  texts_.push_back(record->logMsg());
}

std::vector<std::string> CapturedLog::texts() {
  // Log::flushLog() runs before the copy is taken under the lock.
  Log::flushLog();
  std::lock_guard lock(mutex_);
  return texts_;
}

namespace {

bool isLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// text with every "0x" and the lower-case hex digits after it (at least
// one) written as "%p".
std::string withoutAddresses(const std::string& text) {
  // For example, "HTTPConnection[0x7f3a]" becomes "HTTPConnection[%p]". A "0x" followed by an
  // upper-case digit, or by nothing, is kept as it is.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
        isLowerHexDigit(text[i + 2])) {
      out += "%p";
      for (i += 2; i < text.size() && isLowerHexDigit(text[i]); ++i) {
      }
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> CapturedLog::textsWithoutAddresses() {
  std::vector<std::string> texts = this->texts();
  for (std::string& text : texts) text = withoutAddresses(text);
  return texts;
}

bool CapturedLog::contains(const std::string& text) {
  // A match means equality with a whole line after masking, not a substring.
  for (const std::string& logged : textsWithoutAddresses()) {
    if (logged == text) return true;
  }
  return false;
}

// --- HTTPServerTest.

void HTTPServerTest::SetUp() {
  // The advertisement thread lives as long as the process; it is started
  // before the count of descriptors so that a test that starts it leaves
  // nothing behind by doing so.
  DNSSDService::startAdvertisementThreadIfNeeded();
  dispatch::testing::LeakCheckedTest::SetUp();
  log_ = CapturedLog::start();
  server_ = HTTPServer::create();
  server_->setInterface("localhost");
  server_->setDocumentRoot(root_.path());
}

// A failed start is reported with the error's text but does not stop the test; port_ is then
// whatever listeningPort() returns.
uint16_t HTTPServerTest::startServer() {
  base::ErrorValue error;
  EXPECT_TRUE(server_->start(&error)) << error.toString();
  port_ = server_->listeningPort();
  return port_;
}

bool HTTPServerTest::waitForNoConnections() {
  return dispatch::testing::eventually(
      [&] { return server_->numberOfHTTPConnections() == 0; });
}

// server_ may already be null. The wait lets connections that close asynchronously leave the
// registry before the leak check, and the log is stopped before LeakCheckedTest::TearDown runs.
void HTTPServerTest::TearDown() {
  if (server_) {
    server_->stop();
    EXPECT_TRUE(waitForNoConnections()) << "connections left behind";
    server_.reset();
  }
  log_->stop();
  dispatch::testing::LeakCheckedTest::TearDown();
}

}  // namespace httptest
