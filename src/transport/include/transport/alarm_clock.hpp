// The time that the app client's time limits are counted in, and the one alarm that wakes
// it when the next limit runs out. Tests put a clock of their own in its place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace transport {

/// A clock with one alarm.
class AlarmClock {
 public:
  /// A point on the clock.
  using TimePoint = std::chrono::steady_clock::time_point;

  AlarmClock() = default;
  AlarmClock(const AlarmClock&) = delete;
  AlarmClock& operator=(const AlarmClock&) = delete;
  virtual ~AlarmClock() = default;

  /// The time now.
  virtual TimePoint now() const = 0;
  /// Sets the alarm to `at`, replacing the one set before: once `at` has come, the clock
  /// calls the function it was made with, from the loop. A ring may come late, never early.
  virtual void setAlarm(TimePoint at) = 0;
};

/// Makes the clock of one owner, whose alarm calls `ring`; the clock never calls it after
/// it is destroyed.
using AlarmClockMaker =
    std::function<std::unique_ptr<AlarmClock>(asio::any_io_executor executor, std::function<void()> ring)>;

/// The real clock: std::chrono::steady_clock, with one asio::steady_timer for the alarm.
std::unique_ptr<AlarmClock> makeSteadyAlarmClock(asio::any_io_executor executor, std::function<void()> ring);

}  // namespace transport
