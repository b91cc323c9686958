// Process: what a program that starts child processes needs of its own:
// the environment it hands a child, and the wait for a child's end. A wait
// with a time limit sleeps on the child's process descriptor (pidfd_open,
// Linux 5.3 or later) until the child ends or the time is up; nothing
// polls on a clock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace base {

// This process's environment with entries ("NAME=value") added over the
// inherited entries of the same name, ready for execve.
std::vector<std::string> environmentWith(
    const std::vector<std::string>& entries);

// A descriptor of the process pid (close-on-exec): it becomes readable
// (poll) once the process has ended, and a signal sent through it reaches
// that process and never one that got its id after it was reaped. Invalid
// when it cannot be opened (the process is gone; errno tells why).
UniqueFd openProcess(pid_t pid);

// Sends signal to the process of a descriptor from openProcess; false when
// it could not be sent (errno tells why).
bool signalProcess(const UniqueFd& process, int signal);

// Waits for the child pid to end, at most timeout (nullopt: as long as it
// takes), and reaps it. Returns its wait status as waitpid gives it
// (WIFEXITED, WEXITSTATUS, ...); nothing when it still runs once timeout has
// passed, or when it cannot be waited for (not a child of this process, or
// reaped already; errno tells which). Signals that interrupt the wait do not
// end it.
std::optional<int> waitForExit(
    pid_t pid, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace base
