// RunningApplication: the application identifier of a running process, as
// the host and pagehost name each other: pagehost's host check asks whether
// its host still runs, and the host kit names itself with it. Linux has no
// bundle identifiers: a process's identifier is the file name of its
// executable (the last component of /proc/PID/exe); where that link cannot
// be read but the process is alive and not a zombie (another user's
// process, say), the content of /proc/PID/comm. Identifiers are compared
// without regard to case (base::equalsIgnoringCase).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace hostlink {

// The identifier of the running process pid; nothing when no such process
// runs (it has exited, or is a zombie) or it has no identifier.
std::optional<std::string> applicationIdentifierOfProcess(pid_t pid);

// This process's own identifier (the file name of its executable).
std::string currentApplicationIdentifier();

}  // namespace hostlink
