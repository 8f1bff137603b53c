// What an output writer decides, apart from the system calls that carry it out: which
// bytes go out next and from where (the loop or the writer's thread), what it holds for a
// slow reader and when the sources must hold back, which lines are dropped or lost, and
// when a stream that is being ended is done. Bytes are counted by their position in the
// stream since the first line pushed; times are passed in. No descriptor, no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "transport/output_batch.hpp"

namespace transport {

/// What a LineWriter does once it holds its bound of unwritten bytes.
enum class PastBound {
  /// Takes every line, and closes its gate until it is down to half the bound: whoever
  /// produces the lines holds back, and none is lost.
  holdBack,
  /// Drops further lines and counts them until it is down to half the bound.
  drop,
};

/// Bytes of the stream from `from` up to `to`, by position.
struct ByteRange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  /// How many bytes.
  std::uint64_t size() const { return to - from; }
  bool operator==(const ByteRange&) const = default;
};

/// Lines lost to a failed write, and why.
struct LostLines {
  std::error_code error{};
  std::size_t lines = 0;

  bool operator==(const LostLines&) const = default;
};

/// What the loop does after an event of its own: each field is one action, in the order
/// they are to be done.
struct LoopActions {
  /// The line pushed is not added to this turn's lines: past the bound (it was counted),
  /// or once ending.
  bool drop = false;
  /// Close the gate: the sources hold back.
  bool holdBack = false;
  /// Come back at the end of this turn (endTurn), once per turn: its lines go out together.
  bool endTurnLater = false;
  /// Write these bytes of this turn from the loop now, without blocking, then tell of it.
  std::optional<ByteRange> writeNow{};
  /// This turn's lines are gone (written, lost or dropped unbegun): start a new turn.
  bool clearTurn = false;
  /// Hand this turn's lines, what is left of them (these bytes), to the thread, and wake it.
  std::optional<ByteRange> handOver{};
  /// Open the gate: the sources go on.
  bool release = false;
  /// Tell of this many lines dropped while the writer was full (none: nothing to tell).
  std::size_t droppedLines = 0;
  /// Tell of lines lost to a failed write.
  std::optional<LostLines> lost{};
  /// Wake whoever waits until the writer is idle.
  bool nowIdle = false;

  bool operator==(const LoopActions&) const = default;
};

/// What the writer's thread does next.
struct ThreadStep {
  enum class Kind {
    /// Write `bytes` with one write, then tell of it.
    write,
    /// The stream takes nothing now: wait until it is writable (or fails), then ask again.
    waitForDescriptor,
    /// Nothing to write: free what was written and sleep until woken, then ask again.
    sleep,
    /// The writer is gone and nothing is left to write.
    exit,
  };
  Kind kind = Kind::sleep;
  /// What to write (Kind::write).
  ByteRange bytes{};
  /// Make sure a report is on its way to the loop (then tell reportPosted()).
  bool postReport = false;
  /// Wake whoever blocks until the thread is idle (a flush while the loop does not run).
  bool wakeIdleWaiters = false;

  bool operator==(const ThreadStep&) const = default;
};

/// What a flush that blocks the loop's thread does at a given time.
struct FlushStep {
  enum class Kind {
    /// Everything handed over is written (or lost): take the report.
    done,
    /// The deadline passed: a stream that nobody reads must not keep the process alive.
    giveUp,
    /// Wait until woken or until `until`, then ask again.
    wait,
  };
  Kind kind = Kind::done;
  std::chrono::steady_clock::time_point until{};

  bool operator==(const FlushStep&) const = default;
};

/// The policy of one output writer, as a state machine of positions and counts.
///
/// The loop pushes lines into the turn's batch; at the end of the turn they are written
/// from the loop when the stream takes them at once, else handed to the thread, which
/// writes what it was handed in slices. Held bytes are released on the loop only (as the
/// thread's reports arrive), so that a count of dropped lines is told in order, before
/// any line pushed after it.
///
/// Threads: linePushed() is the loop's alone. Every other event is called with the
/// writer's lock held, the thread's events from the thread and the rest from the loop.
class WriterPolicy {
 public:
  struct Options {
    /// Bytes pushed and not yet written at which the writer is full.
    std::size_t bound = std::numeric_limits<std::size_t>::max();
    /// What it does when full.
    PastBound pastBound = PastBound::holdBack;
    /// The stream takes a short write at once (a pipe or socket with room, a file): a turn
    /// of a few bytes may be written from the loop.
    bool directWrites = false;
    /// The most bytes written from the loop at once: a pipe that polls writable takes
    /// this much without blocking.
    std::size_t directWriteMax = 512;
    /// The most bytes one write of the thread takes, so that a slow reader's progress
    /// through a large backlog is reported (and lets the sources go on) before all of it
    /// is written.
    std::size_t writeSlice = 1024 * 1024;
  };

  explicit WriterPolicy(Options options) : options_(options), held_(options.bound) {}

  // ---- The loop's events ----

  /// A line of `bytes` bytes (with its line feed) is pushed.
  LoopActions linePushed(std::size_t bytes);
  /// The turn ends; `oneBuffer` tells that its lines lie in one buffer of text (which a
  /// single plain write takes).
  LoopActions turnEnded(bool oneBuffer);
  /// The write from the loop took `n` bytes (more than none).
  LoopActions directWritten(std::size_t n);
  /// The write from the loop took nothing without blocking (or was interrupted).
  LoopActions directWouldBlock();
  /// The write from the loop failed.
  LoopActions directFailed(std::error_code error);
  /// The loop takes the thread's report: what it wrote or lost since the last one.
  LoopActions reportTaken();
  /// From now on no line begins: the line going out is completed, and every other line,
  /// pushed before or after, is dropped. Returns clearTurn.
  LoopActions end();
  /// The writer is gone: the thread finishes what it has, reports nothing, and exits.
  void stop() { stopping_ = true; }
  /// A flush that blocks the loop's thread, at `now`, until `deadline`.
  FlushStep flushing(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline) const;

  // ---- The thread's events ----

  /// What the thread does next.
  ThreadStep next();
  /// The thread's write took `n` bytes (more than none).
  ThreadStep written(std::size_t n);
  /// The thread's write took nothing without blocking.
  ThreadStep wouldBlock();
  /// The thread's write, or its wait for the stream, failed.
  ThreadStep failed(std::error_code error);
  /// The report the thread asked for is posted.
  void reportPosted() { reportPosted_ = true; }

  // ---- What it knows ----

  /// True when every line pushed so far was written, lost or dropped.
  bool idle() const { return turnEnds_.empty() && threadIdle(); }
  /// True when no line waits in this turn.
  bool turnEmpty() const { return turnEnds_.empty(); }
  /// Bytes pushed and not yet written (or lost).
  std::size_t heldBytes() const { return held_.held(); }
  /// True once end() was called.
  bool ending() const { return ending_; }
  /// Where the bytes that were written, lost or dropped unbegun end.
  std::uint64_t written() const { return written_; }

 private:
  bool threadIdle() const { return written_ == writeEnd_ && !writing_; }
  LoopActions released(std::size_t bytes);
  void advance(std::uint64_t to);
  std::size_t loseTheRest();
  void cutAfterOpenLine();
  ThreadStep afterWrite();

  Options options_;

  // The loop's alone.
  HeldBytes held_;
  std::size_t dropped_ = 0;
  bool turnEndPosted_ = false;
  bool ending_ = false;
  std::uint64_t accepted_ = 0;           // where the lines pushed and kept end
  std::vector<std::uint64_t> turnEnds_;  // where each line of this turn ends

  // Under the lock.
  std::uint64_t handed_ = 0;     // where the bytes handed to a writer end
  std::uint64_t writeEnd_ = 0;   // where writing stops: handed_, or the cut once ending
  std::uint64_t written_ = 0;    // where the bytes written or lost end
  std::uint64_t reported_ = 0;   // where the bytes the loop released end
  std::uint64_t lineStart_ = 0;  // where the line going out (if any) begins
  std::deque<std::uint64_t> ends_;  // where the handed lines not wholly written end
  std::optional<LostLines> lost_;   // lost by the thread, not yet reported
  bool writing_ = false;            // the thread has a write in flight
  bool loopWriting_ = false;        // the loop writes its turn: the thread keeps off
  bool endingShared_ = false;
  bool stopping_ = false;
  bool reportPosted_ = false;
};

}  // namespace transport
