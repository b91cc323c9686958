// Shared by the pack fuzz targets: a sandbox folder made for one input and
// removed with everything in it afterwards (the fuzzer may end the process
// without running exit handlers, so nothing is left for exit). A run may
// write only the pack file and files below sandbox/out; anything else that
// appears in the sandbox is an escape and stops the fuzzer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/tests/ScratchDir.h"
#include "base/tests/TestFiles.h"

namespace packfuzz {

class Sandbox {
 public:
  Sandbox() {
    if (!root_.ok()) std::abort();
  }

  std::string pack() const { return root_ / "pack.bin"; }
  std::string out() const { return root_ / "out"; }

  // Writes the pack file for one input.
  void writePack(const void* data, size_t size) const {
    if (!base::test::writeFile(
            pack(), std::string(static_cast<const char*>(data), size))) {
      std::abort();
    }
  }

  // Checks that nothing escaped.
  void finish() const {
    for (const std::string& entry : root_.listing()) {
      const std::string top = entry.substr(0, entry.find('/'));
      if (top == "pack.bin" || top == "out") continue;
      std::fprintf(stderr, "escaped the destination: %s\n", entry.c_str());
      __builtin_trap();
    }
  }

 private:
  base::test::ScratchDir root_{"packfuzz"};
};

}  // namespace packfuzz
