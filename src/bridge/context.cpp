#include "bridge/context.hpp"

namespace bridge {

Context::Registration::~Registration() {
  if (ctx_ != nullptr) ctx_->callbacks_.erase(key_);
}

void Context::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // A callback may end a registration; take them out before running any.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [key, callback] : callbacks) callback();
}

Context::Registration Context::onCancel(std::function<void()> callback) {
  if (cancelled_) {
    callback();
    return {};
  }
  std::uint64_t key = nextKey_++;
  callbacks_.emplace(key, std::move(callback));
  return Registration(this, key);
}

}  // namespace bridge
