// scoped_hook.hpp -- a pointer that something outside may use to reach a local object (a
// timer that wakes a waiting coroutine), set for exactly as long as the object lives.
#pragma once

namespace tarnwheel {

// Points `slot` at `target` until the end of the scope, then sets it back to null, however
// the scope is left (return, exception, a coroutine destroyed while suspended). Whoever
// reaches through `slot` must check it for null and must run on the same strand as the
// owner of `target`.
//
// Use:  asio::steady_timer wake(executor);
//       ScopedHook hook(channel.wake, wake);  // channel.wake->cancel() ends the wait
template <class T>
class ScopedHook {
 public:
  ScopedHook(T*& slot, T& target) noexcept : slot_(slot) { slot_ = &target; }
  ~ScopedHook() { slot_ = nullptr; }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  T*& slot_;
};

}  // namespace tarnwheel
