// Child processes: the environment handed to them, and the wait for their
// end, with and without a time limit, through signals that interrupt it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/Process.h"
#include "base/tests/ChildProcess.h"

namespace {

using base::test::ChildProcess;
using base::test::runToEnd;

// The child sees the parent's environment with the given entries laid over it: A takes the given
// value, B is inherited as is, and C is new.
TEST(Process, EnvironmentEntriesWinOverInheritedOnes) {
  ::setenv("PROCESS_TEST_A", "inherited", 1);
  ::setenv("PROCESS_TEST_B", "kept", 1);
  base::test::ChildOptions options;
  options.environment = {"PROCESS_TEST_A=given", "PROCESS_TEST_C=added"};
  const base::test::RunResult result = runToEnd(
      "/bin/sh", {"-c", "echo $PROCESS_TEST_A $PROCESS_TEST_B $PROCESS_TEST_C"},
      options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "given kept added\n");
}

TEST(Process, WaitTellsHowTheChildEnded) {
  const struct {
    const char* script;
    bool exited;
    int value;  // The exit status, or the signal.
  } kCases[] = {{"exit 0", true, 0},
                {"exit 3", true, 3},
                {"kill -TERM $$", false, SIGTERM}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    // Each script runs twice, once for an untimed wait and once for a timed one; a minute is far
    // longer than the script needs, so both must return a status.
    for (const bool timed : {false, true}) {
      // A fresh child each round, since a child that has been reaped cannot be waited for again.
      ChildProcess child("/bin/sh", {"-c", c.script}, {});
      ASSERT_TRUE(child.started());
      const std::optional<int> status =
          timed ? base::waitForExit(child.pid(), std::chrono::minutes(1))
                : base::waitForExit(child.pid());
      ASSERT_TRUE(status);
      // The status is the raw wait status, read with the wait macros: an exit code for "exit", the
      // signal for the shell that kills itself.
      EXPECT_EQ(WIFEXITED(*status), c.exited);
      EXPECT_EQ(c.exited ? WEXITSTATUS(*status) : WTERMSIG(*status), c.value);
    }
  }
}

TEST(Process, TimedWaitLeavesARunningChildRunning) {
  ChildProcess child("/bin/sleep", {"60"}, {});
  ASSERT_TRUE(child.started());
  // A zero limit checks once and returns at once; the 20 ms limit runs out too, and neither wait
  // may reap or kill the child.
  EXPECT_EQ(base::waitForExit(child.pid(), std::chrono::milliseconds(0)),
            std::nullopt);
  EXPECT_EQ(base::waitForExit(child.pid(), std::chrono::milliseconds(20)),
            std::nullopt);
  EXPECT_TRUE(child.running());
  child.kill(SIGKILL);
  // kSignalled + SIGKILL is the value ChildProcess::wait reports for a child that SIGKILL ended.
  EXPECT_EQ(child.wait(), ChildProcess::kSignalled + SIGKILL);
}

TEST(Process, NoWaitForAProcessThatIsNoChild) {
  errno = 0;
  // Process 1 is never this process's child, so the untimed wait fails with ECHILD instead of
  // blocking.
  EXPECT_EQ(base::waitForExit(1), std::nullopt);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(base::waitForExit(1, std::chrono::milliseconds(0)), std::nullopt);
}

// Signals whose handler does not restart system calls keep arriving while
// the waits sleep: neither wait ends before the child does.
TEST(Process, SignalsDoNotEndTheWait) {
  // sa_flags stays zero, so SA_RESTART is off and a blocking call the handler interrupts fails
  // with EINTR; the waits must retry on their own.
  struct sigaction handler {
  }, previous{};
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  // Signals go to this thread, the one that waits, not to any thread of the process.
  const pthread_t waiter = ::pthread_self();
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    int input[2];
    // O_CLOEXEC keeps the write end from crossing exec into cat, which would otherwise hold its
    // own input open and never see its end.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    base::test::ChildOptions options;
    options.stdinFd = input[0];
    // Ends once its input ends: when the signals have been sent.
    ChildProcess child("/bin/cat", {}, options);
    ::close(input[0]);
    ASSERT_TRUE(child.started());
    // Fifty signals one millisecond apart, then closing the write end gives cat end of input, so
    // it exits with 0.
    std::thread interrupter([&] {
      for (int i = 0; i < 50; ++i) {
        ::pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(input[1]);
    });
    const std::optional<int> status =
        timed ? base::waitForExit(child.pid(), std::chrono::minutes(1))
              : base::waitForExit(child.pid());
    // Joined before the assertion, since a joinable std::thread that is destroyed ends the
    // program.
    interrupter.join();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
