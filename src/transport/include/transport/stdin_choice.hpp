// How standard input is read, decided from what it is and from what this system's
// readiness watcher can follow: plain functions, so that every system's choice is tested on
// any system.
#pragma once

#include <sys/stat.h>

namespace transport {

/// What standard input is, as far as choosing its reader goes.
enum class StdinType {
  /// No descriptor: reads as empty.
  absent,
  /// An anonymous pipe, as hosts give a child.
  anonymousPipe,
  /// A named FIFO (mkfifo), opened by path.
  namedFifo,
  /// A socket, as some hosts give a child.
  socket,
  /// Anything else: a regular file, a terminal, /dev/null, another device.
  other,
};

/// What a system's readiness watcher (the private descriptor the loop waits on) can follow.
struct WatcherTraits {
  /// The loop can wait on it for a pipe or a socket.
  bool watchesPipesAndSockets = false;
  /// It reports the end of a named FIFO, when the last writer closes it.
  bool seesNamedFifoEnd = false;
};

/// Linux's epoll follows pipes, FIFOs and sockets to their end.
inline constexpr WatcherTraits kEpollWatcher{true, true};
/// A system with neither epoll nor kqueue.
inline constexpr WatcherTraits kNoWatcher{false, false};
/// kqueue under Asio `asioVersion` (ASIO_VERSION, such as 102201 for 1.22.1), when the build
/// chose to wait on it for standard input (`chosen`, the CMake option MCPB_KQUEUE_STDIN).
/// Without that choice a thread reads every kind of input, whatever the Asio version: the
/// kqueue path has not run on a Mac yet, and one path for every macOS build is one path to
/// prove. XNU's kqueue does not report the last writer of a named FIFO closing (anonymous
/// pipes and sockets are fine), and refuses non-blocking mode on a kqueue descriptor
/// (ENOTTY), which Asio before 1.31 sets before every wait: with those, a wait would fail
/// at once.
constexpr WatcherTraits kqueueWatcher(long asioVersion, bool chosen) {
  return {chosen && asioVersion >= 103100, false};
}

/// How a StdinReader reads.
enum class StdinKind {
  /// Nothing to read: the input ends at once.
  empty,
  /// On the loop, woken through the watcher.
  polled,
  /// By a thread of its own, in large chunks.
  threaded,
};

/// The reader for input of `type` on a system whose watcher is `watcher`. A terminal goes to
/// the thread everywhere: kqueue does not watch one on macOS.
StdinKind chooseStdinKind(StdinType type, WatcherTraits watcher);

/// The type of what `status` describes, where `pipeDevice` is the st_dev of this system's
/// anonymous pipes (a named FIFO lives on a file system's device; XNU gives pipes 0).
StdinType stdinType(const struct stat& status, dev_t pipeDevice);

/// The type of what `fd` is (-1: absent).
StdinType stdinType(int fd);

/// This build's watcher.
WatcherTraits buildWatcher();

}  // namespace transport
