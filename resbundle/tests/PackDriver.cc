// pack_driver: runs one pack core job from the command line, for the tests
// that drive the core from Python and for the benchmarks.
//   pack_driver [-j THREADS] pack DESTINATION FOLDER
//   pack_driver unpack PACKFILE FOLDER
// -j fixes the number of threads that compress the files
// (KXPackFiles::setPackThreadCount); without it the process's CPU affinity
// mask decides. Exit status 0 when the job returned true, 1 when it
// returned false, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resbundle/KXPack/KXPackFiles.h"
#include "resbundle/KXPack/PackFiles.h"

namespace {

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [-j THREADS] pack|unpack FILE FOLDER\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-j") == 0) {
    const int threads = std::atoi(argv[2]);
    if (threads < 1) return usage(argv[0]);
    KXPackFiles::setPackThreadCount(threads);
    first = 3;
  }
  if (argc - first != 3) return usage(argv[0]);
  const char* job = argv[first];
  if (std::strcmp(job, "pack") == 0) {
    return startPack(argv[first + 1], argv[first + 2]) ? 0 : 1;
  }
  if (std::strcmp(job, "unpack") == 0) {
    return startUnpack(argv[first + 1], argv[first + 2]) ? 0 : 1;
  }
  std::fprintf(stderr, "unknown job %s\n", job);
  return 2;
}
