// A mutex for coroutines on one event loop: waiting for it suspends the coroutine, never
// the thread.
#pragma once

#include <chrono>
#include <deque>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/as_tuple.hpp"

namespace bridge {

/// First come, first served: unlock hands the mutex straight to the longest waiter. Taking
/// a free mutex does not suspend.
///
/// Used only on the event loop's thread, so its own state needs no lock.
class AsyncMutex {
 public:
  /// Holds the mutex; unlocks it when destroyed.
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  explicit AsyncMutex(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// Waits until the mutex is free and takes it.
  asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    Waiter waiter{asio::steady_timer(executor_, std::chrono::steady_clock::time_point::max()), false};
    waiters_.push_back(&waiter);
    // Leave the queue if this coroutine is destroyed before its turn comes.
    struct LeaveQueue {
      AsyncMutex* mutex;
      Waiter* waiter;
      ~LeaveQueue() {
        if (!waiter->granted) std::erase(mutex->waiters_, waiter);
      }
    } leaveQueue{this, &waiter};
    while (!waiter.granted) {
      co_await waiter.timer.async_wait(transport::useTuple);
    }
    co_return Guard(this);
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool granted;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the mutex stays locked: it passes to `next`
    next->timer.cancel();
  }

  asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace bridge
