// Standard input as the loop sees it: read on the loop itself where it can be watched (a
// pipe or a socket), else by a thread of its own (a regular file, a terminal, /dev/null).
#pragma once

#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "transport/line_framer.hpp"

namespace transport {

/// Bytes of standard input handed to a LineFramer, as many as there are, one wake-up of the
/// loop per batch. The descriptor's flags, which the parent shares, are never changed.
class StdinReader {
 public:
  /// A reader for `fd` (-1 reads as empty). A pipe or socket is read on the loop, which a
  /// private watcher descriptor wakes, where this system's watcher follows it to its end
  /// (see stdin_choice.hpp); anything else, or where no watcher can be made, is read by a
  /// thread of its own. The loop of `executor` must outlive the reader.
  static std::unique_ptr<StdinReader> open(asio::any_io_executor executor, int fd);
  virtual ~StdinReader() = default;

  /// Waits for input and hands it to `lines` (calling finish() at its end). Returns early,
  /// with nothing handed over, after interrupt(). Fails with the system's error when
  /// reading fails.
  virtual asio::awaitable<std::error_code> fill(LineFramer& lines) = 0;
  /// Makes a waiting fill() return now; for cancellation.
  virtual void interrupt() = 0;
  /// True when a thread reads the stream; for tests.
  virtual bool threaded() const = 0;
};

}  // namespace transport
