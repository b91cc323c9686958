// Test support for the HTTP server: a scratch document root, a blocking
// client that speaks raw bytes and reads responses back, a logger that keeps
// what the server logs, and the fixture of the server tests.
// Waits give up after a generous time only so that a broken server fails a
// test instead of hanging it; no test depends on how long anything takes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tests/ScratchDir.h"
#include "dispatch/tests/TestSupport.h"
#include "pagehost/Core/HTTPServer.h"
#include "pagehost/Logging/Logger.h"

namespace httptest {

// How long a client waits for bytes before calling it a hang.
inline constexpr int kHangSeconds = 20;

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  // path() joined with relative.
  std::string at(const std::string& relative) const;
  // Writes a file (its folders made as needed) and returns its path.
  std::string write(const std::string& relative, const std::string& bytes);
  std::string makeFolder(const std::string& relative);
  void symlink(const std::string& target, const std::string& relative);

 private:
  base::test::ScratchDir dir_;
};

// Bytes 0, 1, ... 250, 0, 1, ...: every offset shows where it came from.
std::string patternBytes(size_t count, size_t from = 0);

// One response as read off the wire.
struct Response {
  std::string statusLine;
  int status = 0;
  // Fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The value of the field (letter case of the name ignored); nullopt when
  // absent. Fails the test when the field came more than once.
  std::optional<std::string> field(const std::string& name) const;
  // The names of all fields, lower-cased and sorted.
  std::vector<std::string> fieldNames() const;
};

// A blocking TCP client on the loopback interface.
class RawClient {
 public:
  static RawClient connectTo(uint16_t port);
  // Connects from address (a numeric IPv4 or IPv6 address of this machine,
  // the socket bound to it) to the same address at port: the server sees
  // address as its peer. Not connected when that fails.
  static RawClient connectFrom(const std::string& address, uint16_t port);
  RawClient() = default;
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  ~RawClient();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // Reads one response: its head, then a body of "Content-Length" bytes
  // unless hasBody is false (answers to HEAD). nullopt when the stream
  // ended or stalled first.
  std::optional<Response> readResponse(bool hasBody = true);
  // Reads until the server closes; returns what came, or nullopt when the
  // stream did not end within kHangSeconds (or timeoutSeconds).
  std::optional<std::string> readUntilClosed(int timeoutSeconds = kHangSeconds);
  // Reads exactly count bytes (fewer when the stream ends).
  std::string readBytes(size_t count);
  // Closes with a reset rather than an orderly end.
  void reset();
  void close();

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  bool fill();  // Appends what arrives to pending_; false at end or stall.
  int fd_ = -1;
  std::string pending_;
};

// Sends request on a new connection and reads one response.
std::optional<Response> fetch(uint16_t port, const std::string& request,
                              bool hasBody = true);

// What a tool run printed and how it ended.
struct ToolResult {
  int status = -1;  // Exit status; -1 when it did not exit normally.
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) and waits for it.
ToolResult runTool(const std::vector<std::string>& argv);

// True when the tool is on PATH; when it is not, runs the project's
// scripts/install-deps once and looks again. A test whose tool stays
// missing fails: it never skips.
bool requireTool(const std::string& name);

// Keeps the text of every record logged while it is registered.
class CapturedLog : public Logger,
                    public std::enable_shared_from_this<CapturedLog> {
 public:
  static std::shared_ptr<CapturedLog> start();
  void stop();

  void logMessage(const std::shared_ptr<const LogMessage>& record) override;
  std::shared_ptr<LogFormatter> logFormatter() override { return nullptr; }
  void setLogFormatter(std::shared_ptr<LogFormatter>) override {}

  std::vector<std::string> texts();
  // Texts with every "0x..." address replaced by "%p".
  std::vector<std::string> textsWithoutAddresses();
  bool contains(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The fixture of the server tests: a server on the loopback interface
// serving a scratch document root, a captured log, and at the end a check
// that no connection, descriptor, source or timer is left behind.
class HTTPServerTest : public dispatch::testing::LeakCheckedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts server_ (made in SetUp) and returns its port.
  uint16_t startServer();
  // The server's connections all gone.
  bool waitForNoConnections();

  TempDir root_;
  std::shared_ptr<HTTPServer> server_;
  std::shared_ptr<CapturedLog> log_;
  uint16_t port_ = 0;
};

}  // namespace httptest
