#include "transport/cancel_signal.hpp"

namespace transport {

CancelSignal::Registration::~Registration() {
  if (signal_ != nullptr) signal_->callbacks_.erase(key_);
}

void CancelSignal::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // A callback may end a registration; take them out before running any.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [key, callback] : callbacks) callback();
}

CancelSignal::Registration CancelSignal::onCancel(std::function<void()> callback) {
  if (cancelled_) {
    callback();
    return {};
  }
  std::uint64_t key = nextKey_++;
  callbacks_.emplace(key, std::move(callback));
  return Registration(this, key);
}

}  // namespace transport
