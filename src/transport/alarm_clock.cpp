#include "transport/alarm_clock.hpp"

#include <asio/steady_timer.hpp>

namespace transport {

namespace {

class SteadyAlarmClock final : public AlarmClock {
 public:
  SteadyAlarmClock(asio::any_io_executor executor, std::function<void()> ring)
      : state_(std::make_shared<State>(std::move(executor), std::move(ring))) {}
  ~SteadyAlarmClock() override { state_->timer.cancel(); }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void setAlarm(TimePoint at) override {
    state_->at = at;
    state_->timer.expires_at(at);  // a wait for an earlier alarm ends as aborted
    // A timer that has fired cannot be cancelled: a ring for an alarm that was replaced
    // meanwhile is recognised by its time and dropped.
    state_->timer.async_wait([weak = std::weak_ptr<State>(state_), at](asio::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      const std::shared_ptr<State> state = weak.lock();
      if (!state || state->at != at) return;
      state->at = TimePoint::max();
      state->ring();
    });
  }

 private:
  // Shared with the timer's handler only weakly, so that a ring after the clock is gone
  // finds nothing.
  struct State {
    State(asio::any_io_executor executor, std::function<void()> r) : timer(std::move(executor)), ring(std::move(r)) {}
    asio::steady_timer timer;
    TimePoint at = TimePoint::max();
    std::function<void()> ring;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<AlarmClock> makeSteadyAlarmClock(asio::any_io_executor executor, std::function<void()> ring) {
  return std::make_unique<SteadyAlarmClock>(std::move(executor), std::move(ring));
}

}  // namespace transport
