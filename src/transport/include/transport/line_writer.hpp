// Writing whole lines to a stream (standard output, standard error) without ever blocking
// the loop, and holding no more for a slow reader than a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "transport/alarm_clock.hpp"
#include "transport/byte_block.hpp"
#include "transport/loop_event.hpp"
#include "transport/writer_policy.hpp"

namespace transport {

/// Starts a thread that runs `body`, and lets it run on its own; throws std::system_error
/// when the system cannot start one. Tests put a failing one in its place.
using ThreadStarter = std::function<void(std::function<void()> body)>;

/// Starts a detached std::thread.
void startDetachedThread(std::function<void()> body);

/// The most bytes of one turn that the loop writes to `fd` itself, by what `fd` is: a
/// socket, any number (a send that does not wait takes what fits, and the thread the rest);
/// a pipe, a FIFO, a file or a device, PIPE_BUF (what a pipe that polls writable takes
/// without blocking: 4096 bytes on Linux, 512 on macOS); a terminal, which may be stopped
/// (Ctrl-S), or a descriptor that cannot be told, none (0): the thread writes everything.
std::size_t directWriteMax(int fd);

/// How a LineWriter bounds what it holds, and whom it tells what.
struct LineWriterOptions {
  /// Bytes pushed and not yet written at which the writer is full.
  std::size_t bound = std::numeric_limits<std::size_t>::max();
  /// What it does when full.
  PastBound pastBound = PastBound::holdBack;
  /// Hears, on the loop, of lines lost to a failed write: the error and how many lines.
  std::function<void(std::error_code error, std::size_t lines)> onFailure;
  /// Hears, on the loop, how many lines were dropped while it was full, once it is not.
  std::function<void(std::size_t lines)> onDropped;
  /// How it starts its thread. One that cannot start ends the run: the exception leaves
  /// the loop, naming the descriptor.
  ThreadStarter startThread = startDetachedThread;
};

/// Writes whole lines to a stream in the order they are pushed, without ever blocking the
/// loop. The lines pushed in one turn of the loop go out together: with one direct write
/// when the stream takes them at once (a pipe or socket with room for them), else with one
/// write by a thread of its own, started when first needed. The handlers of its options
/// are never called once it is destroyed.
class LineWriter {
 public:
  /// Writes to `fd`; -1 discards everything.
  LineWriter(asio::any_io_executor executor, int fd, LineWriterOptions options = {});
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Queues one line, which ends with its line feed. A long line travels on in this very
  /// buffer, uncopied.
  void push(std::string line);
  /// Queues a copy of one line, which ends with its line feed.
  void push(std::string_view line);
  /// Queues one line made of copies of `head` and `tail` (which ends with the line feed)
  /// around `body`, which lies in `block` and is written from there, uncopied.
  void push(std::string_view head, ByteBlock block, std::string_view body, std::string_view tail);

  /// Closed while the writer is full (PastBound::holdBack): whoever produces lines for it
  /// reads no more input meanwhile.
  const std::shared_ptr<Gate>& gate() const;
  /// Bytes pushed and not yet written (or lost to a failed write).
  std::size_t heldBytes() const;

  /// A buffer that a long line was written from, to build the next long line in (fresh
  /// memory costs page faults); empty when there is none.
  std::string spare();
  /// A block of at least `size` bytes to build a long line in: one that a written line was
  /// written from or gathered into, whose pages are in memory already (its bytes are
  /// garbage); empty when none is that large.
  ByteBlock spareBlock(std::size_t size);
  /// True when every line pushed so far has been written (or lost to a failed write).
  bool idle() const;
  /// Waits until idle(), or until interrupt().
  asio::awaitable<void> waitIdle();
  /// Makes waitIdle() return now and wakes whoever waits on the gate; for cancellation.
  void interrupt();
  /// From now on no line begins: the line going out, of which some bytes are written, is
  /// still completed, and every other line pushed before or after is dropped. Returns at
  /// once; flush() then waits for that line. For ending the run on a signal.
  void endAfterCurrentLine();
  /// Blocks the calling thread, the loop's, while the loop does not run, until everything
  /// pushed so far is written (with the count of dropped lines, if any), or until
  /// `deadline` on `clock` (a stream that nobody reads must not keep the process from
  /// ending).
  void flush(const AlarmClock& clock, AlarmClock::TimePoint deadline);
  /// True once the writer's thread has been started; for tests.
  bool threadStarted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace transport
