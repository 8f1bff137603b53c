// Ending the process when it cannot go on: the one writer of the last line, and the hook
// through which transport's own threads, which have no caller to fail, reach the program's
// way of ending.
#pragma once

#include <cstddef>
#include <string_view>

namespace transport {

/// The last line of a process, built in a fixed buffer (it may be the answer to running out
/// of memory, so nothing is allocated) and written to standard error: whenever the buffer
/// fills, and at the end, so that a line that fits goes out in one write and does not
/// interleave with other log lines. Whoever builds it chooses its words and escapes.
class FatalLine {
 public:
  /// Adds `text` as it is.
  void append(std::string_view text) noexcept;
  /// Writes what is not written yet, then exits with status 1 at once: no destructors, no
  /// flushing of other streams, no core.
  [[noreturn]] void writeAndExit() noexcept;

 private:
  void flush() noexcept;

  char bytes_[1024];
  std::size_t used_ = 0;
};

/// Ends the process with a message; the program installs one that writes its fatal line.
using FatalHandler = void (*)(std::string_view message) noexcept;

/// Makes `handler` the way fatal() ends the process; called once, at the start.
void setFatalHandler(FatalHandler handler) noexcept;

/// Ends the process through the installed handler for a failure outside any request, such
/// as memory running out on a stream's thread. Without one: the bare message and a line
/// feed as a FatalLine, then exit status 1.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace transport
