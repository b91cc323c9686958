// Bytes: the byte buffers the socket layer hands around.
// Reads deliver a Bytes that the receiver owns outright (moved, never
// copied); writes take SharedBytes so the socket can hold the caller's bytes
// until they have been sent without copying them.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Gives new bytes no value: a buffer grown for a read (from a socket or a
// file) is filled by that read, and zeroing it first would cost as much as
// the read's own copy. Code that grows a Bytes must write every byte it
// keeps (reads trim their buffer to the bytes they got).
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) {}  // NOLINT
  template <typename U>
  void construct(U* at) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;
using SharedBytes = std::shared_ptr<const Bytes>;
