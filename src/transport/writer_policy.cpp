#include "transport/writer_policy.hpp"

#include <algorithm>
#include <utility>

namespace transport {

LoopActions WriterPolicy::linePushed(std::size_t bytes) {
  LoopActions actions;
  if (ending_) {
    actions.drop = true;
    return actions;
  }
  if (options_.pastBound == PastBound::drop && held_.full()) {
    ++dropped_;
    actions.drop = true;
    return actions;
  }
  accepted_ += bytes;
  turnEnds_.push_back(accepted_);
  actions.holdBack = held_.add(bytes) && options_.pastBound == PastBound::holdBack;
  // After every handler that is ready now: the lines of this whole turn go out together.
  actions.endTurnLater = !std::exchange(turnEndPosted_, true);
  return actions;
}

LoopActions WriterPolicy::turnEnded(bool oneBuffer) {
  turnEndPosted_ = false;
  LoopActions actions;
  if (turnEnds_.empty() || ending_) return actions;
  // Only while the thread has nothing: the loop's bytes must not overtake the thread's.
  const bool direct = options_.directWrites && oneBuffer && threadIdle() && accepted_ - handed_ <= options_.directWriteMax;
  const ByteRange turn{handed_, accepted_};
  handed_ = accepted_;
  writeEnd_ = handed_;
  ends_.insert(ends_.end(), turnEnds_.begin(), turnEnds_.end());
  turnEnds_.clear();
  if (direct) {
    loopWriting_ = true;
    actions.writeNow = turn;
  } else {
    actions.handOver = turn;
  }
  return actions;
}

LoopActions WriterPolicy::directWritten(std::size_t n) {
  loopWriting_ = false;
  advance(written_ + n);
  reported_ += n;
  LoopActions actions = released(n);
  if (written_ == writeEnd_) {
    actions.clearTurn = true;
  } else {
    actions.handOver = ByteRange{written_, writeEnd_};
  }
  return actions;
}

LoopActions WriterPolicy::directWouldBlock() {
  loopWriting_ = false;
  LoopActions actions;
  actions.handOver = ByteRange{written_, writeEnd_};
  return actions;
}

LoopActions WriterPolicy::directFailed(std::error_code error) {
  loopWriting_ = false;
  const std::uint64_t before = written_;
  const std::size_t lines = loseTheRest();
  const auto bytes = static_cast<std::size_t>(written_ - before);
  reported_ += bytes;
  LoopActions actions = released(bytes);
  actions.clearTurn = true;
  actions.lost = LostLines{error, lines};
  return actions;
}

LoopActions WriterPolicy::reportTaken() {
  reportPosted_ = false;
  const auto bytes = static_cast<std::size_t>(written_ - std::exchange(reported_, written_));
  LoopActions actions = released(bytes);
  actions.lost = std::exchange(lost_, std::nullopt);
  actions.nowIdle = threadIdle();
  return actions;
}

LoopActions WriterPolicy::end() {
  ending_ = true;
  // This turn's lines have not begun: they go, and stay counted as held (nobody waits for
  // room any more).
  accepted_ = handed_;
  turnEnds_.clear();
  endingShared_ = true;
  // A write in flight may be past the line it began in: cut once it tells where it got.
  if (!writing_) cutAfterOpenLine();
  LoopActions actions;
  actions.clearTurn = true;
  return actions;
}

FlushStep WriterPolicy::flushing(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::time_point deadline) const {
  if (threadIdle()) return FlushStep{FlushStep::Kind::done, {}};
  if (now >= deadline) return FlushStep{FlushStep::Kind::giveUp, {}};
  return FlushStep{FlushStep::Kind::wait, deadline};
}

ThreadStep WriterPolicy::next() {
  ThreadStep step;
  if (written_ < writeEnd_ && !loopWriting_) {
    writing_ = true;
    step.kind = ThreadStep::Kind::write;
    step.bytes = ByteRange{written_, std::min<std::uint64_t>(writeEnd_, written_ + options_.writeSlice)};
    return step;
  }
  step.kind = stopping_ ? ThreadStep::Kind::exit : ThreadStep::Kind::sleep;
  return step;
}

ThreadStep WriterPolicy::written(std::size_t n) {
  writing_ = false;
  advance(written_ + n);
  if (endingShared_) cutAfterOpenLine();
  return afterWrite();
}

ThreadStep WriterPolicy::wouldBlock() {
  writing_ = false;
  return ThreadStep{ThreadStep::Kind::waitForDescriptor, {}, false, false};
}

ThreadStep WriterPolicy::failed(std::error_code error) {
  writing_ = false;
  const std::uint64_t before = written_;
  const std::size_t lines = loseTheRest();
  if (written_ > before) {
    if (!lost_) lost_ = LostLines{error, 0};
    lost_->lines += lines;
  }
  return afterWrite();
}

// The loop hears of what the thread did through a report, one on its way at a time.
ThreadStep WriterPolicy::afterWrite() {
  const bool idleNow = threadIdle();
  ThreadStep step = next();
  step.postReport = !stopping_ && !reportPosted_;
  step.wakeIdleWaiters = idleNow;
  return step;
}

LoopActions WriterPolicy::released(std::size_t bytes) {
  LoopActions actions;
  if (!held_.remove(bytes)) return actions;
  actions.release = true;
  actions.droppedLines = std::exchange(dropped_, 0);
  return actions;
}

void WriterPolicy::advance(std::uint64_t to) {
  written_ = to;
  while (!ends_.empty() && ends_.front() <= written_) {
    lineStart_ = ends_.front();
    ends_.pop_front();
  }
}

// Every byte left to write is lost: the lines not wholly written, which it returns.
std::size_t WriterPolicy::loseTheRest() {
  std::size_t lines = 0;
  for (auto end = ends_.begin(); end != ends_.end() && *end <= writeEnd_; ++end) ++lines;
  advance(writeEnd_);
  return lines;
}

// Writing stops at the end of the line going out, or here if none is.
void WriterPolicy::cutAfterOpenLine() {
  const bool lineOpen = written_ > lineStart_ && !ends_.empty();
  writeEnd_ = std::min(writeEnd_, lineOpen ? ends_.front() : written_);
}

}  // namespace transport
