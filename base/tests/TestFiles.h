// TestFiles: whole-file reads and writes and tree listings for tests, part
// of the test-support library (no GoogleTest inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace base::test {

// Writes bytes as the whole content of path, creating its missing folders.
// True on success.
bool writeFile(const std::string& path, const std::string& bytes);

// The whole content of path, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// True when an entry (of any kind, a dangling link too) exists at path.
bool exists(const std::string& path);

// Every file and folder below root, as paths relative to root; links are
// listed, not followed. Empty when root cannot be listed.
std::set<std::string> listTree(const std::string& root);

// Every regular file below root, by relative path, with its content.
std::map<std::string, std::string> readTree(const std::string& root);

// size bytes of noise that deflate cannot shrink, the same for the same
// seed, a different stream for each seed. Made eight bytes at a time in
// this library, which is compiled as the product is: a test's own code may
// be compiled without optimisation, where a byte-by-byte loop over
// megabytes costs seconds.
std::string noiseBytes(size_t size, uint64_t seed);

}  // namespace base::test
