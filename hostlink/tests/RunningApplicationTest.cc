// Application identifiers of running processes, read from /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Text.h"
#include "dispatch/tests/TestSupport.h"
#include "hostlink/RunningApplication.h"

namespace hostlink {
namespace {

pid_t startSleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(RunningApplication, IdentifiersOfLiveExitedAndZombieProcesses) {
  EXPECT_EQ(currentApplicationIdentifier(), "hostlink_tests");
  EXPECT_EQ(applicationIdentifierOfProcess(::getpid()), "hostlink_tests");
  EXPECT_EQ(applicationIdentifierOfProcess(0), std::nullopt);
  EXPECT_EQ(applicationIdentifierOfProcess(-1), std::nullopt);

  const pid_t sleeper = startSleeper();
  ASSERT_GT(sleeper, 0);
  // Right after fork the child may still be this program; the exec shows,
  // however long a loaded machine takes to get to it.
  std::optional<std::string> name;
  dispatch::testing::eventually([&] {
    name = applicationIdentifierOfProcess(sleeper);
    return name == "sleep";
  });
  EXPECT_EQ(name, "sleep");
  // Killed but not yet waited for: a zombie, which is not running.
  ::kill(sleeper, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, sleeper, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(applicationIdentifierOfProcess(sleeper), std::nullopt);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(applicationIdentifierOfProcess(sleeper), std::nullopt);
}

TEST(RunningApplication, IdentifiersCompareWithoutCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } kCases[] = {{"Host-App", "host-app", true},
                {"", "", true},
                {"host", "host-app", false},
                {"hosT", "host", true},
                {"h\xc3\x89", "h\xc3\xa9", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(base::equalsIgnoringCase(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace hostlink
