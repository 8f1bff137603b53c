// A clock for time limits that moves only when a test moves it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "transport/alarm_clock.hpp"

namespace transport {

/// Starts at an arbitrary point; advance() moves it, and rings the alarm (posted to the
/// loop, as the real one rings) once the alarm's time has come.
class ManualClock final : public AlarmClock {
 public:
  ManualClock(asio::any_io_executor executor, std::function<void()> ring)
      : executor_(std::move(executor)), ring_(std::move(ring)) {}
  ~ManualClock() override { *alive_ = false; }

  /// An AlarmClockMaker that makes one and leaves a pointer to it in `made`.
  static AlarmClockMaker maker(ManualClock*& made) {
    return [&made](asio::any_io_executor executor, std::function<void()> ring) -> std::unique_ptr<AlarmClock> {
      auto clock = std::make_unique<ManualClock>(std::move(executor), std::move(ring));
      made = clock.get();
      return clock;
    };
  }

  TimePoint now() const override { return now_; }
  void setAlarm(TimePoint at) override {
    alarm_ = at;
    ringIfDue();
  }
  /// Moves the time on by `by`.
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    ringIfDue();
  }
  /// When the alarm is set for; max() when it is not.
  TimePoint alarm() const { return alarm_; }

 private:
  void ringIfDue() {
    if (alarm_ > now_) return;
    alarm_ = TimePoint::max();
    asio::post(executor_, [alive = alive_, ring = ring_] {
      if (*alive) ring();
    });
  }

  asio::any_io_executor executor_;
  std::function<void()> ring_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  TimePoint alarm_ = TimePoint::max();
};

}  // namespace transport
