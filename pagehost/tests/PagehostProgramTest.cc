// The pagehost program as a process: started from its environment with
// this test as its host (so that its host check holds), found by its
// listening socket, stopped by SIGTERM or SIGINT; the live preview there
// only when the environment asks for it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pagehost/Core/tests/HTTPTestSupport.h"
#include "pagehost/tests/ListeningPort.h"

namespace httptest {
namespace {

// One run of the program with its standard error in a file.
class Program {
 public:
  // Spawns PAGEHOST_BINARY with only the given entries plus the two host entries, so nothing of
  // the test's own environment is inherited. If posix_spawn fails, pid_ stays -1. Callers check
  // this through pid(), and the destructor then does nothing.
  Program(const std::vector<std::string>& environment,
          const std::string& errorPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 of the child is opened with O_TRUNC, so each Program starts with an empty error
    // file even when the path is reused across cases.
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This process is the host: the program's host check holds while the
    // test runs.
    std::vector<std::string> entries = environment;
    entries.push_back(
        "KXHttpServerParentProcessBundleIdentifierKey=pagehost_program_tests");
    entries.push_back("KXHostProgramPID=" + std::to_string(getpid()));
    // env holds pointers into the strings of entries, which stay alive until after posix_spawn has
    // copied them; the trailing nullptr ends the list as posix_spawn requires.
    std::vector<char*> env;
    for (const std::string& entry : entries) {
      env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(PAGEHOST_BINARY), nullptr};
    // posix_spawn reports failure as a nonzero error number, not through errno or a -1 pid, so any
    // nonzero result marks the run as not started.
    if (posix_spawn(&pid_, PAGEHOST_BINARY, &actions, nullptr, argv,
                    env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a program still running, for example after a failed ASSERT skipped stopWith.
  // stopWith sets pid_ to -1 so this step is skipped after a normal stop.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Polls /proc until the program listens. The result is the last poll's: a port, or empty if no
  // poll found one before eventually stopped.
  std::optional<uint16_t> port() {
    std::optional<uint16_t> port;
    dispatch::testing::eventually([&] {
      port = listeningPortOf(pid_);
      return port.has_value();
    });
    return port;
  }

  // Sends signal and returns the exit status (-1 unless it exited).
  int stopWith(int signal) {
    // waitpid blocks until the program ends. A program that handles the signal and exits 0 gives
    // 0. One killed by the signal's default action is not WIFEXITED and gives -1.
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case starts a fresh program in the same scratch folder, so stderr.txt is truncated again
// and must stay empty for that run alone. The 8 × 524288 = 4,194,304-byte file gives the leaving
// client a body large enough to still be in flight when it resets.
TEST(PagehostProgramTest, ServesTheFolderOfItsEnvironmentAndStopsInOrder) {
  TempDir scratch;
  scratch.write("book/index.html", "the book");
  scratch.write("book/big.bin", patternBytes(8 * 524288));
  const struct {
    const char* name;
    int signal;
  } kCases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The document folder comes from KXHttpServerDocumentKey, and HOME points at the scratch
    // folder, so the program never reads the real home.
    Program program({"KXHttpServerDocumentKey=" + scratch.at("book"),
                     "HOME=" + scratch.path(), "PATH=/usr/bin:/bin"},
                    scratch.at("stderr.txt"));
    ASSERT_GT(program.pid(), 0);
    std::optional<uint16_t> port = program.port();
    ASSERT_TRUE(port);
    std::optional<Response> response = fetch(*port, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "the book");
    // A client that resets in the middle of a body raises no SIGPIPE.
    RawClient leaving = RawClient::connectTo(*port);
    ASSERT_TRUE(leaving.send("GET /big.bin HTTP/1.1\r\n\r\n"));
    // readResponse(false) reads only the head, so the reset below arrives while the 4 MiB body is
    // still being written.
    ASSERT_TRUE(leaving.readResponse(false));
    leaving.reset();
    // A second request answered after the reset shows the program survived it.
    std::optional<Response> after = fetch(*port, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(after);
    EXPECT_EQ(program.stopWith(c.signal), 0);
    EXPECT_EQ(contentsOf(scratch.at("stderr.txt")), "");
  }
}

// Without KXHttpServerDocumentKey the program serves HOME's Sites folder.
TEST(PagehostProgramTest, ServesSitesInTheHomeFolderByDefault) {
  TempDir home;
  home.write("Sites/index.html", "my site");
  Program program({"HOME=" + home.path()}, home.at("stderr.txt"));
  std::optional<uint16_t> port = program.port();
  ASSERT_TRUE(port);
  std::optional<Response> response = fetch(*port, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "my site");
  // Warnings reach standard error, one line each.
  std::optional<Response> outside =
      fetch(*port, "GET /../etc/passwd HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
  EXPECT_EQ(program.stopWith(SIGTERM), 0);
  const std::string errors = contentsOf(home.at("stderr.txt"));
  // regex_match must match the whole of standard error. It passes only when there is exactly one
  // line: a date, twelve digits and colons, the program's bracketed decimal and hex identifiers,
  // the connection address and the message.
  EXPECT_TRUE(std::regex_match(
      errors,
      std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{12} "
                 "pagehost\\[[0-9]+:[0-9a-f]+\\] "
                 "HTTPConnection\\[0x[0-9a-f]+\\]: Request for file outside "
                 "document root\n")))
      << errors;
}

// The descriptors of process pid that are inotify instances.
int inotifyInstancesOf(pid_t pid) {
  int count = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) ==
        "anon_inode:inotify") {
      ++count;
    }
  }
  return count;
}

// Only the exact value 1 turns the live preview on; "yes" leaves it off, like no variable at all.
TEST(PagehostProgramTest, WatchesAndServesTheLivePreviewOnlyWhenAsked) {
  TempDir scratch;
  scratch.write("book/index.html", "the book");
  scratch.write("book/.pagehost/index.html", "a page of the book");
  const struct {
    const char* name;
    std::optional<std::string> variable;
    int watches;
    const char* page;  // Part of what /.pagehost/ answers.
  } kCases[] = {
      {"no variable", std::nullopt, 0, "a page of the book"},
      {"another value", "KXHttpServerLivePreviewKey=yes", 0,
       "a page of the book"},
      {"live", "KXHttpServerLivePreviewKey=1", 1, "new EventSource("},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment{
        "KXHttpServerDocumentKey=" + scratch.at("book"),
        "HOME=" + scratch.path(), "PATH=/usr/bin:/bin"};
    if (c.variable) environment.push_back(*c.variable);
    Program program(environment, scratch.at("stderr.txt"));
    std::optional<uint16_t> port = program.port();
    ASSERT_TRUE(port);
    // The folder is watched before the server listens.
    EXPECT_EQ(inotifyInstancesOf(program.pid()), c.watches);
    std::optional<Response> response =
        fetch(*port, "GET /.pagehost/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // When live, /.pagehost/ answers the generated page containing "new EventSource("; otherwise
    // the file book/.pagehost/index.html is served as any other.
    EXPECT_NE(response->body.find(c.page), std::string::npos) << response->body;
    EXPECT_EQ(program.stopWith(SIGTERM), 0);
    EXPECT_EQ(contentsOf(scratch.at("stderr.txt")), "");
  }
}

// KXHttpServerCachingKey=1 or the live preview both turn on ETag and gzip encoding; "yes" does
// not.
TEST(PagehostProgramTest, GivesValidatorsOnlyWhenAskedOrLive) {
  TempDir scratch;
  scratch.write("book/index.html", std::string(4096, 'x'));
  const struct {
    const char* name;
    std::optional<std::string> variable;
    bool caching;
  } kCases[] = {
      {"no variable", std::nullopt, false},
      {"another value", "KXHttpServerCachingKey=yes", false},
      {"caching", "KXHttpServerCachingKey=1", true},
      {"live", "KXHttpServerLivePreviewKey=1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment{
        "KXHttpServerDocumentKey=" + scratch.at("book"),
        "HOME=" + scratch.path(), "PATH=/usr/bin:/bin"};
    if (c.variable) environment.push_back(*c.variable);
    Program program(environment, scratch.at("stderr.txt"));
    std::optional<uint16_t> port = program.port();
    ASSERT_TRUE(port);
    std::optional<Response> response = fetch(
        *port, "GET /index.html HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->field("ETag").has_value(), c.caching);
    EXPECT_EQ(response->field("Content-Encoding").has_value(), c.caching);
    // The body is compared only when caching is off, because with caching it arrives gzip-encoded.
    if (!c.caching) EXPECT_EQ(response->body, std::string(4096, 'x'));
    // The live preview's own page is made afresh each time, and says so.
    std::optional<Response> page = fetch(
        *port, "GET /.pagehost/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(page);
    // The generated page's no-store answer is checked only in the live case, found by
    // "LivePreview" in the variable.
    if (c.variable && c.variable->find("LivePreview") != std::string::npos) {
      EXPECT_EQ(page->field("Cache-Control"), "no-store");
      EXPECT_FALSE(page->field("ETag"));
      EXPECT_FALSE(page->field("Content-Encoding"));
    }
    EXPECT_EQ(program.stopWith(SIGTERM), 0);
    EXPECT_EQ(contentsOf(scratch.at("stderr.txt")), "");
  }
}

}  // namespace
}  // namespace httptest
