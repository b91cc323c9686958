// listeningPortOf: the port a process listens on, read from /proc, for
// tests that start pagehost as a process and cannot ask it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace httptest {

// The port of the first IPv4 socket that process pid listens on, read from
// /proc (its socket inodes, and the kernel's table of TCP sockets).
inline std::optional<uint16_t> listeningPortOf(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 64; ++fd) {
    char target[128];
    const std::string link = fdFolder + "/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // "socket:[INODE]"
    const std::string text = target;
    constexpr std::string_view kPrefix = "socket:[";
    if (text.rfind(kPrefix, 0) == 0 && text.back() == ']') {
      inodes.push_back(
          text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1));
    }
  }
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // Column names.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >>
        retransmits >> uid >> timeout >> inode;
    if (state != "0A") continue;  // LISTEN
    for (const std::string& own : inodes) {
      if (own == inode) {
        return static_cast<uint16_t>(
            std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return std::nullopt;
}

}  // namespace httptest
