#include "transport/stdin_choice.hpp"

#include <unistd.h>

#include "readiness.hpp"

namespace transport {

StdinKind chooseStdinKind(StdinType type, WatcherTraits watcher) {
  switch (type) {
    case StdinType::absent:
      return StdinKind::empty;
    case StdinType::anonymousPipe:
    case StdinType::socket:
      return watcher.watchesPipesAndSockets ? StdinKind::polled : StdinKind::threaded;
    case StdinType::namedFifo:
      // Polled where its end would never be seen, the bridge would wait forever at the end
      // of its input.
      return watcher.watchesPipesAndSockets && watcher.seesNamedFifoEnd ? StdinKind::polled : StdinKind::threaded;
    case StdinType::other:
      break;
  }
  return StdinKind::threaded;
}

StdinType stdinType(const struct stat& status, dev_t pipeDevice) {
  if (S_ISSOCK(status.st_mode)) return StdinType::socket;
  if (!S_ISFIFO(status.st_mode)) return StdinType::other;
  return status.st_dev == pipeDevice ? StdinType::anonymousPipe : StdinType::namedFifo;
}

namespace {

// The device of this system's anonymous pipes, from a pipe made for the purpose; -1 (no
// device) when none can be made, so that every FIFO counts as named, which any system reads.
dev_t anonymousPipeDevice() {
  int ends[2];
  if (::pipe(ends) != 0) return static_cast<dev_t>(-1);
  struct stat status {};
  const bool known = ::fstat(ends[0], &status) == 0;
  ::close(ends[0]);
  ::close(ends[1]);
  return known ? status.st_dev : static_cast<dev_t>(-1);
}

}  // namespace

StdinType stdinType(int fd) {
  if (fd < 0) return StdinType::absent;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return StdinType::other;  // the read then says what is wrong
  if (!S_ISFIFO(status.st_mode)) return stdinType(status, 0);
  return stdinType(status, anonymousPipeDevice());
}

WatcherTraits buildWatcher() { return detail::watcherTraits(); }

}  // namespace transport
