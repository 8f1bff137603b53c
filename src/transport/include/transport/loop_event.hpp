// Waking coroutines on the loop: from the loop itself, or from a thread of the process.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace transport {

/// A condition variable for coroutines on one loop: a timer that never expires, whose
/// waits end when it is cancelled. Waiters look at the state they wait for after each
/// wake-up, so a wake-up that finds nothing changed only costs a look. Touched only on the
/// loop; a thread reaches it through notifyFrom.
class LoopEvent {
 public:
  /// An event of the loop that runs `executor`.
  explicit LoopEvent(const asio::any_io_executor& executor);
  LoopEvent(const LoopEvent&) = delete;
  LoopEvent& operator=(const LoopEvent&) = delete;

  /// Waits for the next notify(); returns at once when one came while nobody waited.
  asio::awaitable<void> wait();
  /// Wakes every coroutine that waits; with none waiting, the next wait() returns at once.
  void notify();
  /// Posts notify() to the loop of `executor` from any thread; does nothing once the event
  /// is gone.
  static void notifyFrom(std::weak_ptr<LoopEvent> event, const asio::any_io_executor& executor);

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

/// Whether a source may go on producing: a writer closes it while it holds as much as it
/// may for a slow reader, and opens it once it has caught up. A source looks at it before
/// each read and, while it is closed, waits instead of reading.
class Gate {
 public:
  /// An open gate of the loop that runs `executor`.
  explicit Gate(const asio::any_io_executor& executor) : opened_(executor) {}

  /// True while sources may read.
  bool isOpen() const { return open_; }
  /// Waits until the gate opens or wakeAll() is called; returns at once when it is open.
  asio::awaitable<void> waitOpen();
  /// Lets the sources read again, and wakes those that wait.
  void open();
  /// Makes the sources wait.
  void close() { open_ = false; }
  /// Wakes every waiting source without opening the gate, for a waiter whose run ends.
  void wakeAll() { opened_.notify(); }

 private:
  LoopEvent opened_;
  bool open_ = true;
};

}  // namespace transport
