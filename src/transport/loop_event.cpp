#include "transport/loop_event.hpp"

#include <chrono>
#include <utility>

#include <asio/post.hpp>

#include "transport/as_tuple.hpp"

namespace transport {

// The expiry is set once: moving it later would end every wait already in progress.
LoopEvent::LoopEvent(const asio::any_io_executor& executor)
    : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

asio::awaitable<void> LoopEvent::wait() {
  if (std::exchange(pending_, false)) co_return;
  co_await timer_.async_wait(useTuple);
}

void LoopEvent::notify() {
  if (timer_.cancel() == 0) pending_ = true;
}

void LoopEvent::notifyFrom(std::weak_ptr<LoopEvent> event, const asio::any_io_executor& executor) {
  asio::post(executor, [event = std::move(event)] {
    if (auto alive = event.lock()) alive->notify();
  });
}

asio::awaitable<void> Gate::waitOpen() {
  if (open_) co_return;
  co_await opened_.wait();
}

void Gate::open() {
  if (std::exchange(open_, true)) return;
  opened_.notify();
}

}  // namespace transport
