// The standard streams. Each blocking stream gets a thread of its own (standard input may be
// a regular file or /dev/null, which an event loop cannot wait on), and hands its work to
// and from the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "bridge/error.hpp"

namespace bridge {

/// The first read buffer for standard input; it doubles only for longer lines.
inline constexpr std::size_t kStdinInitialBuffer = 64 * 1024;
/// At most this many bytes per input line, counted with its line feed.
inline constexpr std::size_t kStdinMaxLine = 1024 * 1024;

/// One element of the line queue: a line (without its terminator), or, in the last element,
/// why reading stopped other than at the end of input.
struct InputItem {
  std::string line;
  std::optional<Error> failure;
};

/// Splits a blocking byte stream into lines: a line ends at a line feed, one carriage return
/// before it is dropped, a last line without line feed counts, and a line may hold at most
/// kStdinMaxLine - 1 bytes before its line feed.
class LineScanner {
 public:
  /// Reads from `fd` (blocking); -1 reads as an empty stream.
  explicit LineScanner(int fd);

  /// The next line; nullopt at the end of input; an error on a read failure or a line over
  /// the limit, after which nothing more is read.
  std::optional<tl::expected<std::string, Error>> next();

 private:
  // Reads more bytes behind the unread ones; false at the end of input, an error on failure.
  tl::expected<bool, Error> fill();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  bool done_ = false;
};

/// The queue between the stdin thread and the loop, with room for a fixed number of lines.
/// The producer thread waits for room; the loop never waits on a lock.
class LineQueue : public std::enable_shared_from_this<LineQueue> {
 public:
  LineQueue(asio::any_io_executor executor, std::size_t capacity);

  // Producer side, on the stdin thread.
  /// Waits for room and appends; false once the queue was cancelled.
  bool push(InputItem item);
  /// No more elements will come.
  void close();

  // Consumer side, on the loop.
  /// Makes a producer that waits for room give up.
  void cancel();
  /// The oldest element, if there is one.
  std::optional<InputItem> tryPop();
  /// True once closed and emptied.
  bool finished();
  /// Waits until an element or the close may have arrived, or wake() was called.
  asio::awaitable<void> waitReady();
  /// Ends a waitReady early (for cancellation).
  void wake();

 private:
  void notifyLoop();

  asio::any_io_executor executor_;
  asio::steady_timer ready_;  // loop side: a condition variable made of a timer
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<InputItem> items_;
  bool closed_ = false;
  bool cancelled_ = false;
};

/// Starts the thread that reads `fd` line by line into `queue` and closes it at the end.
void startStdinThread(int fd, std::shared_ptr<LineQueue> queue);

/// Writes whole lines to a blocking stream from a thread of its own, in the order they are
/// handed over, so that a host that reads slowly never holds up the loop. Standard output
/// (responses) and standard error (the log) each get one.
class LineWriter {
 public:
  /// Writes to `fd`; -1 discards everything.
  LineWriter(asio::any_io_executor executor, int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Writes `line` with one write and waits until it is written.
  asio::awaitable<tl::expected<void, Error>> write(std::string line);
  /// Queues `line` for writing and returns at once; a failed write is ignored.
  void post(std::string line);
  /// Blocks the calling thread until every line handed over so far is written, or until
  /// `deadline` (a stream that nobody reads must not keep the process from ending).
  void flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Job;
  struct Shared;
  asio::any_io_executor executor_;
  int fd_;
  std::shared_ptr<Shared> shared_;
};

/// Writes all of `data` to `fd`, retrying after interruptions and partial writes.
std::error_code writeAll(int fd, std::string_view data);

}  // namespace bridge
