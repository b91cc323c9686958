// HostKit: the mechanisms under the host kit's public interface
// (pagebook/Host.h): where the programs are, starting them with their
// environment, and fetching from a running pagehost. The messages to and
// from pagehost are the host link's (hostlink/HostMessages.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"

namespace hostkit {

// The path of program (bookseal, resbundle, pagehost): in binDir when it is
// given, else a program file beside the calling program (an installed
// prefix's bin/; a folder of that name does not count), else
// where a build tree keeps it (build/tools/ beside build/<program>/),
// else the bare name, which startProgram looks up on PATH.
std::string programPath(const std::string& program,
                        const std::string& binDir = "");

// A started program; input is its standard input and output its standard
// output when they were asked for (the other ends of pipes).
struct Child {
  pid_t pid = -1;
  base::UniqueFd input;
  base::UniqueFd output;
};

// Starts path (a bare name: looked up on PATH) with args, this process's
// environment plus extraEnv
// ("NAME=value" entries, which win), standard error to errorPath when
// given. Nothing when it cannot be started (the reason is in errno).
std::optional<Child> startProgram(const std::string& path,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv,
                                  bool withInput, bool withOutput = false,
                                  const std::string& errorPath = "");

// Writes all of text to fd at once, or nothing. A reader that is gone
// fails the write with EPIPE instead of raising SIGPIPE in the host.
bool writeWithoutSigpipe(int fd, std::string_view text);

// A new random (version 4) UUID in upper case: a pair key.
std::string newPairKey();

// GET path from 127.0.0.1:port with a fresh connection: the status code
// (0 when there was no response) and the body. A signal that interrupts
// the exchange does not cut it short.
struct Fetched {
  int status = 0;
  std::string body;
};
Fetched fetch(uint16_t port, const std::string& path);

}  // namespace hostkit
