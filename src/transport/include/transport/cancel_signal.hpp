// The end of a run, as every waiting task sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace transport {

/// Raised once, by SIGINT or SIGTERM, after which every task that waits on it stops waiting.
/// One signal serves the whole run: a waiter registers a callback that cuts its wait short,
/// which is simpler here than threading a cancellation slot through every operation.
class CancelSignal {
 public:
  /// Keeps a callback registered with onCancel; unregisters it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(CancelSignal* signal, std::uint64_t key) : signal_(signal), key_(key) {}
    Registration(Registration&& other) noexcept : signal_(other.signal_), key_(other.key_) { other.signal_ = nullptr; }
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    CancelSignal* signal_ = nullptr;
    std::uint64_t key_ = 0;
  };

  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  /// True once cancel() has run.
  bool cancelled() const { return cancelled_; }
  /// Raises the signal and runs every registered callback once; later calls do nothing.
  void cancel();
  /// Runs `callback` when the signal is raised (at once, if it already is) for as long as the
  /// registration lives.
  [[nodiscard]] Registration onCancel(std::function<void()> callback);

 private:
  bool cancelled_ = false;
  std::uint64_t nextKey_ = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace transport
