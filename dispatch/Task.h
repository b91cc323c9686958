// Task: a piece of work for a queue; a move-only callable that takes no
// arguments and returns nothing.
//
// A callable of up to kInlineSize bytes (a lambda holding a few shared
// pointers, a buffer and a few numbers, as most submissions do) lives
// inside the Task, so submitting it allocates nothing; a larger one is
// moved to the heap. An
// empty Task, or one made from an empty std::function or a null function
// pointer, converts to false and must not be called.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace dispatch {

class Task {
 public:
  static constexpr size_t kInlineSize = 80;

  Task() noexcept = default;
  Task(std::nullptr_t) noexcept {}  // NOLINT: an empty task, as std::function

  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, Task> &&
                            std::is_invocable_r_v<void, std::decay_t<F>&>>>
  Task(F&& callable) {  // NOLINT: converts like std::function
    using Callable = std::decay_t<F>;
    if constexpr (std::is_constructible_v<bool, const Callable&>) {
      if (!static_cast<bool>(callable)) return;
    }
    if constexpr (kFitsInline<Callable>) {
      ::new (static_cast<void*>(storage_)) Callable(std::forward<F>(callable));
      ops_ = &InlineOps<Callable>::kOps;
    } else {
      ::new (static_cast<void*>(storage_))
          Callable*(new Callable(std::forward<F>(callable)));
      ops_ = &HeapOps<Callable>::kOps;
    }
  }

  Task(Task&& other) noexcept { takeFrom(other); }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  Task& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Requires: not empty.
  void operator()() { ops_->invoke(storage_); }

 private:
  struct Ops {
    void (*invoke)(void* storage);
    // Moves the callable from one storage to the other, leaving none behind.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <typename Callable>
  static constexpr bool kFitsInline =
      sizeof(Callable) <= kInlineSize &&
      alignof(Callable) <= alignof(std::max_align_t) &&
      std::is_nothrow_move_constructible_v<Callable>;

  template <typename Callable>
  struct InlineOps {
    static Callable& held(void* storage) {
      return *std::launder(static_cast<Callable*>(storage));
    }
    static void invoke(void* storage) { held(storage)(); }
    static void relocate(void* from, void* to) noexcept {
      ::new (to) Callable(std::move(held(from)));
      held(from).~Callable();
    }
    static void destroy(void* storage) noexcept { held(storage).~Callable(); }
    static constexpr Ops kOps{&invoke, &relocate, &destroy};
  };

  template <typename Callable>
  struct HeapOps {
    static Callable*& held(void* storage) {
      return *std::launder(static_cast<Callable**>(storage));
    }
    static void invoke(void* storage) { (*held(storage))(); }
    static void relocate(void* from, void* to) noexcept {
      ::new (to) Callable*(held(from));
    }
    static void destroy(void* storage) noexcept { delete held(storage); }
    static constexpr Ops kOps{&invoke, &relocate, &destroy};
  };

  void takeFrom(Task& other) noexcept {
    if (!other.ops_) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineSize];
  const Ops* ops_ = nullptr;
};

}  // namespace dispatch
