// The standard streams. Standard input is read on the loop itself where it can be watched
// (a pipe or a socket), else by a thread of its own (a regular file, a terminal,
// /dev/null); standard output and standard error are written by whole lines, a turn's
// worth at a time, without ever blocking the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "bridge/byte_block.hpp"
#include "bridge/error.hpp"

namespace bridge {

/// At most this many bytes per input line, counted with its line feed.
inline constexpr std::size_t kStdinMaxLine = 1024 * 1024;
/// An output line at least this long, pushed as a std::string, is written from that very
/// buffer; shorter lines are gathered into larger buffers.
inline constexpr std::size_t kLongOutputLine = 64 * 1024;

/// Splits a byte stream into lines: a line ends at a line feed, one carriage return before
/// it is dropped, a last line without line feed counts, and a line may hold at most
/// kStdinMaxLine - 1 bytes before its line feed. Bytes go straight into its buffer.
class LineSplitter {
 public:
  LineSplitter() = default;
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;
  ~LineSplitter();

  /// Where the next bytes go; never empty. Invalidates the lines returned so far.
  std::span<char> room();
  /// `n` bytes were written into room().
  void commit(std::size_t n) { end_ += n; }
  /// Appends a copy of `bytes`. Invalidates the lines returned so far.
  void append(std::string_view bytes);
  /// No more bytes will come.
  void finish() { ended_ = true; }

  /// The next line, valid until more bytes come; nullopt when more bytes are needed or
  /// nothing is left. An error for a line over the limit, after which nothing more is
  /// returned.
  std::optional<tl::expected<std::string_view, Error>> next();
  /// True once nothing more will be returned: the end was reached, or a line was too long.
  bool finished() const { return done_; }

 private:
  // From malloc: memory a read never reached is never touched (a page fault each).
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // first unread byte
  std::size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  std::size_t end_ = 0;      // one past the last byte
  bool ended_ = false;
  bool done_ = false;
};

/// Standard input as the loop sees it: bytes handed to a LineSplitter, as many as there
/// are, one wake-up of the loop per batch.
class StdinReader {
 public:
  /// A reader for `fd` (-1 reads as empty). A pipe or socket is read on the loop, which a
  /// private epoll (Linux) or kqueue (macOS) descriptor wakes, so the flags that the parent
  /// shares are never touched; anything else, or where that watcher cannot be made, is read
  /// by a thread of its own.
  static std::unique_ptr<StdinReader> open(asio::any_io_executor executor, int fd);
  virtual ~StdinReader() = default;

  /// Waits for input and hands it to `lines` (calling finish() at its end). Returns early,
  /// with nothing handed over, after interrupt(). Fails when reading fails.
  virtual asio::awaitable<tl::expected<void, Error>> fill(LineSplitter& lines) = 0;
  /// Makes a waiting fill() return now; for cancellation.
  virtual void interrupt() = 0;
  /// True when a thread reads the stream; for tests.
  virtual bool threaded() const = 0;
};

/// Writes whole lines to a stream in the order they are pushed, without ever blocking the
/// loop. The lines pushed in one turn of the loop go out together: with one direct write
/// when the stream takes them at once (a pipe or socket with room for them), else with one
/// write by a thread of its own, started when first needed. Standard output (responses) and
/// standard error (the log) each get one.
class LineWriter {
 public:
  /// Hears, on the loop, of lines lost to a failed write: the error and how many lines.
  using FailureHandler = std::function<void(std::error_code error, std::size_t lines)>;

  /// Writes to `fd`; -1 discards everything.
  LineWriter(asio::any_io_executor executor, int fd, FailureHandler onFailure = {});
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
  /// A buffer that a long line was written from, to build the next long line in (fresh
  /// memory costs page faults); empty when there is none.
  std::string spare();
  /// True when every line pushed so far has been written (or lost to a failed write).
  bool idle() const;
  /// Waits until idle(), or until interrupt().
  asio::awaitable<void> waitIdle();
  /// Makes waitIdle() return now; for cancellation.
  void interrupt();
  /// Blocks the calling thread until everything pushed so far is written, or until
  /// `deadline` (a stream that nobody reads must not keep the process from ending).
  void flush(std::chrono::steady_clock::time_point deadline);
  /// True once the writer's thread has been started; for tests.
  bool threadStarted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or hung up or in error (the
/// next read or write then tells which). Fails for a descriptor that is not open; one that
/// poll cannot watch (a terminal on macOS) is waited for with select.
tl::expected<void, Error> waitUntilReady(int fd, short events);

/// Writes all of `data` to `fd`, retrying after interruptions and partial writes.
std::error_code writeAll(int fd, std::string_view data);

}  // namespace bridge
