// Cancellation shared by the tasks of one run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "bridge/errors.hpp"

namespace bridge {

/// A cancellation context: cancelled once (by SIGINT or SIGTERM), after which every task
/// that waits on it stops waiting.
///
/// Used only on the event loop's thread, so it needs no lock.
class Context {
 public:
  /// Keeps a callback registered with onCancel; unregisters it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Context* ctx, std::uint64_t key) : ctx_(ctx), key_(key) {}
    Registration(Registration&& other) noexcept : ctx_(other.ctx_), key_(other.key_) { other.ctx_ = nullptr; }
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    Context* ctx_ = nullptr;
    std::uint64_t key_ = 0;
  };

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// True once cancel() has run.
  bool cancelled() const { return cancelled_; }
  /// Cancels the context and runs every registered callback once; later calls do nothing.
  void cancel();
  /// The error of a cancelled context: "context canceled".
  static Error err() { return Error("context canceled"); }
  /// Runs `callback` when the context is cancelled (at once, if it already is) for as long
  /// as the registration lives.
  [[nodiscard]] Registration onCancel(std::function<void()> callback);

 private:
  bool cancelled_ = false;
  std::uint64_t nextKey_ = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace bridge
